// Requests arbitrary targets (first line; further lines are headers) from the
// file handlers; nothing outside a handler's folder may be served.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "previews/file_handler.h"

namespace {
// Any response body containing this text traps the fuzzer; it is written to a file beside the
// served folder, never inside it.
const std::string kSecret = "outside-the-served-folder";

// Builds a fresh temporary tree and returns its "site" folder; secret.txt lies one level above, so
// serving it would mean escaping the folder.
std::string MakeTree() {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/file_handler_fuzzer.XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "site" / "Dir" / "sub");
  std::ofstream(root / "secret.txt") << kSecret;
  std::ofstream(root / "site" / "index.html") << "<html>index</html>";
  std::ofstream(root / "site" / "Dir" / "Page.md") << "# page";
  // A blank, "+" and brackets in names exercise percent decoding, where "+" stays literal.
  std::ofstream(root / "site" / "Dir" / "sub" / "a b+c.txt") << "plus";
  std::ofstream(root / "site" / "Dir" / "sub" / "[x].json") << "{}";
  return (root / "site").string();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the tree and handlers are made for the first input only.
  static const std::string site = MakeTree();
  // One handler falls back to index.html; the other, under "/builds", answers 404 for missing
  // names.
  static const previews::HTTPHandler handlers[] = {
      previews::validateCaseSensitivePathAndServe("", site, true),
      previews::validateCaseSensitivePathAndServe("/builds", site, false)};
  platform::log::SetLevel(platform::log::Level::kDisabled);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  httplib::Request req;
  req.method = "GET";
  // With no newline, nl is npos: the whole input becomes the target and no headers are read.
  std::size_t nl = in.find('\n');
  req.target = std::string(in.substr(0, nl));
  while (nl != std::string_view::npos) {
    in.remove_prefix(nl + 1);
    nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    // Only lines holding ": " become headers; others are skipped.
    if (auto colon = line.find(": "); colon != std::string_view::npos) {
      req.headers.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
  }
  for (const auto& h : handlers) {
    // A fresh Response per handler keeps one handler's body out of the other's check.
    httplib::Response res;
    h(req, res);
    if (res.body.find(kSecret) != std::string::npos) __builtin_trap();
  }
  return 0;
}
