// Requests arbitrary targets (first line; further lines are headers) from the
// file handlers; nothing outside a handler's folder may be served or listed,
// although the folder holds links that point outside (to a file, to a folder,
// absolutely and relatively) beside links that stay inside.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/testing/temp_dir.h"
#include "previews/serving/answer_body_testing.h"
#include "previews/serving/file_handler.h"

namespace {
// Every file outside holds this text and has it in its name, so that neither
// its content nor a listing of its folder can pass unseen.
const std::string kSecret = "outside-the-served-folder";

// The served folder "site" and what lies outside it, below `root`.
std::string MakeTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path site = root / "site", outside = root / (kSecret + "-dir");
  fs::create_directories(site / "Dir" / "sub");
  fs::create_directories(outside);
  std::ofstream(root / (kSecret + ".txt")) << kSecret;
  std::ofstream(outside / (kSecret + ".txt")) << kSecret;
  std::ofstream(site / "index.html") << "<html>index</html>";
  std::ofstream(site / "Dir" / "Page.md") << "# page";
  std::ofstream(site / "Dir" / "sub" / "a b+c.txt") << "plus";
  std::ofstream(site / "Dir" / "sub" / "[x].json") << "{}";
  fs::create_symlink("../" + kSecret + ".txt", site / "up");
  fs::create_symlink(root / (kSecret + ".txt"), site / "abs");
  fs::create_symlink("../../" + kSecret + "-dir", site / "Dir" / "out");
  fs::create_symlink(outside, site / "Dir" / "sub" / "absdir");
  fs::create_symlink("/", site / "slash");
  fs::create_symlink("Page.md", site / "Dir" / "in");
  fs::create_symlink("Dir/sub", site / "insub");
  fs::create_symlink("../" + kSecret + ".txt", outside / "back");
  return site.string();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once for the whole run, and removed at its end.
  static const platform::testing::TempDir root("file_handler_fuzzer");
  static const std::string site = MakeTree(root.path());
  static const previews::HTTPHandler handlers[] = {
      previews::validateCaseSensitivePathAndServe("", site, true),
      previews::validateCaseSensitivePathAndServe("/builds", site, false)};
  platform::log::SetLevel(platform::log::Level::kDisabled);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  previews::Request req;
  req.method = "GET";
  std::size_t nl = in.find('\n');
  req.target = std::string(in.substr(0, nl));
  while (nl != std::string_view::npos) {
    in.remove_prefix(nl + 1);
    nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    if (auto colon = line.find(": "); colon != std::string_view::npos) {
      req.fields.Add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
  }
  for (const auto& h : handlers) {
    previews::Answer res;
    previews::DetachedConnection conn;
    h(req, res, conn);
    // Bodies given a piece at a time are read out as the server would send them.
    const std::string body = previews::testing::ReadBody(res);
    if (body.find(kSecret) != std::string::npos || body.find("root:") != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
