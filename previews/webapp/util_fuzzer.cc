// Unpacks arbitrary bytes as an archive into a fresh folder; nothing may land outside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.h"
#include "previews/webapp/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // Made once for the whole run, and removed at its end.
  static const platform::testing::TempDir root("util_fuzzer");
  const fs::path zip = root / "in.zip", out = root / "out";
  if (FILE* f = std::fopen(zip.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  auto [paths, err] = previews::unzip(zip.string(), out.string());
  for (const std::string& p : paths) {
    if (p.rfind(out.string() + "/", 0) != 0) __builtin_trap();
  }
  for (const auto& e : fs::directory_iterator(root.path())) {
    if (e.path() != zip && e.path() != out) __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return 0;
}
