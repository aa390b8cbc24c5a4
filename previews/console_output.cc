#include "previews/console_output.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "buildcommon/build_result.h"
#include "platform/fsutil.h"
#include "platform/log.h"

#ifndef PREVIEWS_LOCAL_DEV_DOCS_URL
#define PREVIEWS_LOCAL_DEV_DOCS_URL "https://docs.harborlight.example/authoring/local-development"
#endif

namespace previews {

const char* const kLocalDevelopmentDocsURL = PREVIEWS_LOCAL_DEV_DOCS_URL;

namespace {

constexpr std::array<std::string_view, 3> kFileWatcherErrorMessages = {
    "no space left on device",
    "bad file descriptor",
    "too many open files",
};

void printEntry(const buildcommon::BuildResultLog& entry) {
  using namespace platform::log;
  if (entry.Severity == buildcommon::kBuildResultLogSeverityError) {
    Err().Err(entry.Error).Msg(entry.Message);
  } else if (entry.Severity == buildcommon::kBuildResultLogSeverityWarn) {
    Warn().Err(entry.Error).Msg(entry.Message);
  } else if (entry.Severity == buildcommon::kBuildResultLogSeverityInfo) {
    Info().Err(entry.Error).Msg(entry.Message);
  } else {
    Err().Msg(fmt::format("Unknown severity entry: {}", entry.Message));
  }
}

// The backlog of console lines. Guarded by mu; the writer thread alone
// writes lines out.
struct Backlog {
  struct Line {
    std::string text;
    std::uint64_t droppedBefore;  // lines dropped since the one before
  };
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Line> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;  // since the last line that got in
  std::uint64_t queued = 0;   // lines that got in so far
  std::uint64_t written = 0;  // lines written so far

  // Takes the line when it fits; the caller holds mu.
  bool PutLocked(std::string_view text) {
    if (bytes + text.size() > kConsoleBacklogBytes && !lines.empty()) return false;
    lines.push_back({std::string(text), dropped});
    bytes += text.size();
    dropped = 0;
    ++queued;
    changed.notify_all();
    return true;
  }
};

Backlog& backlog() {
  static Backlog* b = new Backlog;  // outlives every thread that logs
  return *b;
}

thread_local bool tlsHandlerLines = false;
thread_local bool tlsBacklogWriter = false;

bool divertLine(std::string_view line) {
  // The writer's own note, and a test's sink, go out at once.
  if (tlsBacklogWriter || platform::log::WritesToSink()) return false;
  Backlog& b = backlog();
  std::unique_lock lock(b.mu);
  if (tlsHandlerLines) {
    if (!b.PutLocked(line)) ++b.dropped;
    return true;
  }
  b.changed.wait(lock, [&] { return b.PutLocked(line); });
  const std::uint64_t mine = b.queued;
  b.changed.wait(lock, [&] { return b.written >= mine; });
  return true;
}

void writeBacklog() {
  tlsBacklogWriter = true;
  Backlog& b = backlog();
  std::unique_lock lock(b.mu);
  for (;;) {
    b.changed.wait(lock, [&] { return !b.lines.empty(); });
    Backlog::Line line = std::move(b.lines.front());
    lock.unlock();
    if (line.droppedBefore > 0) {
      platform::log::Warn().Msg(
          fmt::format("{} console lines were dropped while the console was not being read.",
                      line.droppedBefore));
    }
    platform::log::WriteLine(line.text);
    lock.lock();
    b.bytes -= line.text.size();
    b.lines.pop_front();
    ++b.written;
    b.changed.notify_all();
  }
}

}  // namespace

void StartConsoleBacklog() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread(writeBacklog).detach();
    platform::log::DivertLines(divertLine);
  });
}

HandlerLines::HandlerLines() : outer_(!tlsHandlerLines) { tlsHandlerLines = true; }
HandlerLines::~HandlerLines() {
  if (outer_) tlsHandlerLines = false;
}

void printBuildResults(const platform::Error& buildError,
                       const std::shared_ptr<buildcommon::BuildResult>& buildResult) {
  using namespace platform::log;
  if (buildError) {
    Err().Err(buildError).Msg("Build failed to complete.");
    return;
  }
  if (buildResult && !buildResult->Logs.empty()) {
    Info().Msg(fmt::format("Build complete with {} errors/warnings/tip(s) below:",
                           buildResult->Logs.size()));
    for (const auto& entry : buildResult->Logs) printEntry(entry);
    return;
  }
  Info().Msg("Build succeeded.");
}

void createPlaceholderMetadataFile(const std::string& buildDir) {
  platform::Error err = platform::WriteFile(buildDir + "/metadata.json", kMetadataJSON, 0644);
  if (err) {
    platform::log::Err().Err(err).Msg(
        "Unable to write metadata.json file. Please retry and contact Harborlight if issue "
        "persists");
  }
}

void checkAndLogFileWatcherErr(const platform::Error& err, const std::string& path) {
  using namespace platform::log;
  for (std::string_view known : kFileWatcherErrorMessages) {
    if (err.message() != known) continue;
    Err().Err(err).Msg(fmt::format("Error watching path [{}] with file watcher issue.", path));
    Err().Msg(fmt::format("Please view specific OS troubleshooting steps here: {}",
                          kLocalDevelopmentDocsURL));
    Err().Msg(
        "You can also rerun `quillbuild -disable-refresh` to disable the automatic reload "
        "functionality.");
    return;
  }
}

}  // namespace previews
