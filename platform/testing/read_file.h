// Test helper: the whole of a file as bytes, for comparing what code wrote
// with what a test expects.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::testing {

// The bytes of the file at `path`, or "" when it cannot be read (a test
// that needs the file to be there says so with its own assertion).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // Unlike a stream iterator, this stops at a read error (a folder) quietly.
  std::ostringstream all;
  all << in.rdbuf();
  return std::move(all).str();
}

}  // namespace platform::testing
