// Every kind of line the tool writes to its console, written to a console
// whose reader has gone (`previews | head -3` once head has ended): with
// SIGPIPE ignored each write fails with EPIPE, and it must return at once,
// neither retrying nor waiting. Each case runs in a child process of its own,
// whose standard output and error are such a pipe, and must end within the
// time limit; one that loops or blocks is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buildcommon/build_result.h"
#include "cmd/previews/cli.h"
#include "cmd/previews/startup.h"
#include "contentspec/contentspec.h"
#include "eventparametersconfig/event_parameters.h"
#include "pelvarmodel/service.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/log_backlog.h"
#include "platform/testing/pipe.h"
#include "platform/testing/temp_dir.h"
#include "previews/console_output.h"
#include "previews/preview_server.h"

namespace cmd_previews {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

// Far longer than any of these writes takes, even under a sanitizer on a
// busy machine; a write that retries or waits never ends at all.
constexpr auto kLimit = 10s;

// How a child ended.
enum : int { kReturned = 0, kConsoleStillOpen = 3, kNoPipe = 4 };

// Runs `write` in a child whose standard output and error are a pipe whose
// reader has closed, SIGPIPE ignored; gives a text saying how it ended
// ("returned" when it came back and the console was indeed closed).
std::string AgainstClosedConsole(const std::function<void()>& write) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    IgnoreClosedConsole();
    auto pipe = platform::testing::MakePipe(0);
    if (!pipe) ::_exit(kNoPipe);
    pipe->read.reset();
    ::dup2(pipe->write.get(), STDOUT_FILENO);
    ::dup2(pipe->write.get(), STDERR_FILENO);
    pipe->write.reset();
    write();
    const bool closed = ::write(STDOUT_FILENO, "x", 1) == -1 && errno == EPIPE;
    ::_exit(closed ? kReturned : kConsoleStillOpen);
  }
  if (pid < 0) return "fork failed";
  const auto end = std::chrono::steady_clock::now() + kLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "still writing after the time limit (it loops or waits)";
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case kReturned: return "returned";
    case kConsoleStillOpen: return "returned, but the console was not closed";
    default: return "exit status " + std::to_string(WEXITSTATUS(status));
  }
}

std::map<std::string, contentspec::EventParameter> EventParameters() {
  contentspec::ContentSpecV2 spec;
  const platform::Error err = contentspec::UnmarshalContentSpecV2(
      "version: \"2.0\"\ndefaultLocaleCode: en-US\neventParameters:\n"
      "  greeting:\n    type: string\n    defaultValue: hello\n"
      "  team:\n    type: string\n    options:\n      - value: a\n      - value: b\n",
      spec, true);
  if (err || spec.EventParameters.empty()) std::abort();
  return spec.EventParameters;
}

// The metric lines of a build with event parameters, many times over, so
// that a write that does not give up at once adds up.
void WriteMetricLines() {
  eventparametersconfig::InitTables();
  const auto params = EventParameters();
  for (int i = 0; i < 200; ++i) {
    (void)eventparametersconfig::EventParametersConfig{256000}.ValidateEventParameters(params);
  }
}

void WriteLogLines() {
  for (int i = 0; i < 200; ++i) log::Info().Int("line", i).Msg("a line nobody reads");
}

void WriteBuildOutcome() {
  auto result = std::make_shared<buildcommon::BuildResult>();
  result->LogWarn("CODE", "a finding nobody reads");
  for (int i = 0; i < 50; ++i) previews::printBuildResults({}, result);
  previews::printBuildResults(platform::Error::New("a build error nobody reads"), nullptr);
}

struct Case {
  std::string name;
  std::function<void()> write;
};

TEST(ClosedConsoleTest, EveryWriteReturnsAtOnce) {
  const std::vector<Case> cases = {
      {"console writer lines",
       [] {
         log::UseConsoleWriter(stdout);
         WriteLogLines();
       }},
      {"JSON lines on standard error",
       [] {
         log::SetLevel(log::Level::kTrace);
         log::UseJSONWriter(stderr);
         WriteLogLines();
       }},
      {"a build's outcome", [] {
         log::UseConsoleWriter(stdout);
         WriteBuildOutcome();
       }},
      {"the event-parameter metric lines", [] {
         log::UseConsoleWriter(stdout);
         WriteMetricLines();
       }},
      {"metric, log and outcome lines through the console backlog, written out at its end",
       [] {
         log::UseConsoleWriter(stdout);
         log::ConsoleBacklog backlog;
         log::Diversion throughBacklog(backlog);
         WriteLogLines();
         WriteMetricLines();
         WriteBuildOutcome();
       }},
      {"the prompt for a repository folder",
       [] {
         log::UseConsoleWriter(stdout);
         auto typed = platform::testing::MakePipe(0);
         if (!typed) std::abort();
         std::string lines;
         for (int i = 0; i < 100; ++i) lines += "/no/such/folder\n";
         if (::write(typed->write.get(), lines.data(), lines.size()) !=
             static_cast<ssize_t>(lines.size())) {
           std::abort();
         }
         typed->write.reset();  // then the end of console input
         previews::PreviewServer server;
         server.ConsoleReader = std::make_unique<platform::BufferedReader>(typed->read.get());
         if (server.validateOrPromptForInputDir("/no/such/folder")) std::abort();
       }},
      {"the usage text", [] { (void)RunCommandLine({"previews", "-h"}); }},
      {"an option error with the usage text",
       [] { (void)RunCommandLine({"previews", "-no-such-option"}); }},
      {"the version line", [] { (void)RunCommandLine({"previews", "-version"}); }},
      {"the run's final error line",
       [] {
         // No artifact server and no cached web application: the run ends
         // with its error line at once.
         platform::testing::TempDir tmp("closed_console");
         ::setenv("TMPDIR", tmp.path().c_str(), 1);
         (void)RunCommandLine({"previews", "-input", tmp.path(), "-port", "1",
                               "-download-url", "http://127.0.0.1:1"});
       }},
      {"a registration error of the service model",
       [] {
         pelvarmodel::LookupService("ClosedConsoleTest").RegisterOperationV2("ns", "", {}, {});
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgainstClosedConsole(c.write), "returned") << c.name;
  }
}

}  // namespace
}  // namespace cmd_previews
