// Unpacks arbitrary bytes as an archive into a fresh folder; nothing may land outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "previews/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // Made once per process by mkdtemp and shared by every input.
  static const fs::path root = [] {
    char tmpl[] = "/tmp/util_fuzzer.XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  const fs::path zip = root / "in.zip", out = root / "out";
  if (FILE* f = std::fopen(zip.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  auto [paths, err] = previews::unzip(zip.string(), out.string());
  // Each reported path must start with out plus "/"; a sibling such as out2 would trap.
  for (const std::string& p : paths) {
    if (p.rfind(out.string() + "/", 0) != 0) __builtin_trap();
  }
  // Anything in root besides in.zip and out was written outside out.
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != zip && e.path() != out) __builtin_trap();
  }
  std::error_code ec;
  // Emptied each run so the next input starts from nothing.
  fs::remove_all(out, ec);
  return 0;
}
