/*
 * Turns the process arguments into an exit status. Flags are parsed into Options, the console
 * logger is set up, -version is answered, and the option values and stray arguments are checked
 * before the preview server runs. A parse failure gives 2 (0 for -h or -help), and a failed check
 * or a stray argument gives 1. Everything else gives 0, even a run that ends in error, whose
 * message is then the last line printed.
 */
#include "cmd/previews/cli.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "platform/flags/flags.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/log_backlog.h"
#include "previews/preview_server.h"

namespace cmd_previews {

const char* const kVersionNumber = PREVIEWS_VERSION;
const char* const kDefaultDownloadURL = PREVIEWS_DEFAULT_DOWNLOAD_URL;

namespace {

namespace log = platform::log;

// Fields initialise in declaration order, so `set` must stay first: every later initialiser
// registers its flag on it. The pointers get their values when set.Parse runs.
struct Options {
  explicit Options(const std::string& program) : set(program) {}
  platform::flags::FlagSet set;
  std::string* downloadURL =
      set.String("download-url", kDefaultDownloadURL,
                 "Debugging Flag: Alternate location to download web app assets");
  std::string* input = set.String(
      "input", ".",
      "Provide the path to the content repository you'd like to preview. The folder path you "
      "provide should have a contentspec.yaml file in it");
  std::string* assets = set.String(
      "assets", "",
      "Provide the path to supplementary assets. This flag defaults to an `assets` subdirectory "
      "inside your specified repository if not provided");
  std::int64_t* port = set.Int("port", 8080, "Port to use when hosting the preview application");
  bool* debug = set.Bool("debug", false, "Enable verbose debug logging");
  bool* version = set.Bool("version", false, "Get current quillview version");
  bool* disableRefresh = set.Bool(
      "disable-refresh", false,
      "Disables the automatic refresh functionality. Useful if encountering file watcher errors");
};

// The first scheme character must be a letter; later ones may also be digits, '+', '-' or '.'. So
// "a+b.c-d" is a scheme and "1http" is not.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Only a stat failure of kind not-exist counts as missing; a path that cannot be stat'ed for
// another reason passes the check.
bool notFound(const std::string& path) {
  auto info = platform::Stat(path);
  return !info && info.error().Is(platform::kNotExist);
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// The checks of the option values; false after logging the first failure.
bool checkOptions(const Options& o) {
  if (!isRequestURI(*o.downloadURL)) {
    log::Err().Msg(fmt::format("-download-url must be a valid url like '{}'. Received: {}\n",
                               kDefaultDownloadURL, *o.downloadURL));
    return false;
  }
  if (notFound(*o.input)) {
    log::Err().Msg(fmt::format(
        "-input directory not found, please provide a valid relative file path. Received: {}\n",
        *o.input));
    return false;
  }
  if (!o.assets->empty() && notFound(*o.assets)) {
    log::Err().Msg(fmt::format(
        "-assets directory not found, please provide a valid relative file path. Received: {}\n",
        *o.assets));
    return false;
  }
  if (*o.port < 1 || *o.port > 65535) {
    log::Err().Msg(
        fmt::format("-port must be a valid port between 1 and 65535. Received: {}\n", *o.port));
    return false;
  }
  return true;
}

// The run's final error line: nothing is logged after it. It may hold
// outside texts (paths, entry names), so control characters are escaped.
void printLine(const std::string& text) {
  // The logger is silenced first, then the line is written straight to stdout, bypassing it.
  log::Silence();
  std::fputs(log::ConsoleSafe(text).c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The run of the preview server. Its lines go through a backlog, so that a
// console nobody reads (a paused terminal, a pager) holds up no rebuild and
// no request; the backlog is written out before the run's final line.
platform::Error runPreview(const Options& o) {
  log::ConsoleBacklog backlog;
  log::Diversion throughBacklog(backlog);
  auto server = previews::NewPreviewServer(*o.downloadURL);
  // A server that cannot be made ends the run the same way as a failed Serve: its error becomes
  // the final line, and the status is still 0.
  if (!server) return server.error();
  platform::Error err = (*server)->Serve(*o.input, *o.assets, static_cast<int>(*o.port),
                                         *o.disableRefresh, kVersionNumber);
  (*server)->Close();
  // What Serve did not remove itself: a cache folder made for this run only.
  (*server)->CleanUp();
  return err;
}

}  // namespace

bool isRequestURI(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (s[0] == '/') return true;
  // With no leading '/', the text up to the first ':' must be a scheme. "relative/path" fails at
  // '/', and text with no colon at all is rejected.
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A colon at index 0 means an empty scheme, so ":nothing" is rejected.
    if (s[i] == ':') return i > 0;
    if (!isSchemeChar(s[i], i == 0)) return false;
  }
  return false;
}

int RunCommandLine(const std::vector<std::string>& args) {
  Options o(args.empty() ? std::string("previews") : args[0]);
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  if (platform::Error err = o.set.Parse(rest)) {
    if (err.Is(platform::flags::kHelp)) {
      std::fputs(o.set.UsageText().c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", err.message().c_str(), o.set.UsageText().c_str());
    return 2;
  }

  log::SetLevel(log::Level::kInfo);
  log::UseConsoleWriter(stdout);

  // Answered before the value checks, so -version together with -port 0 or a missing -input still
  // exits 0.
  if (*o.version) {
    log::Info().Msg(fmt::format("Version: {}", kVersionNumber));
    return 0;
  }
  if (!checkOptions(o)) return 1;
  // Checked after the values. A boolean flag takes no separate value, so "-debug false" leaves
  // "false" as a stray argument and exits 1.
  if (!o.set.Args().empty()) {
    log::Err().Msg(fmt::format("Unsupported arguments found: {}", joinArgs(o.set.Args())));
    std::fputs(o.set.UsageText().c_str(), stderr);
    return 1;
  }

  // Switched only after every check has passed, so check failures are always written by the
  // console writer on stdout.
  if (*o.debug) {
    log::SetLevel(log::Level::kTrace);
    log::UseJSONWriter(stderr);
  }
  log::Trace().Msg("verbose logging enabled");

  if (platform::Error err = runPreview(o)) printLine(err.message());
  return 0;
}

}  // namespace cmd_previews
