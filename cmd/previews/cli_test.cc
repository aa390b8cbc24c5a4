// End-to-end tests of the command line: they run the built binary and check
// its exit status and what reaches standard output and standard error.
#include "cmd/previews/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/previews/subprocess_testing.h"
#include "platform/testing/read_file.h"
#include "platform/testing/run_folders.h"

namespace cmd_previews {
namespace {

using e2e::RunOptions;
using ::testing::HasSubstr;
using ::testing::Not;

using e2e::RunResult;

// The console writer's time ("3:04PM ") at each line start becomes "T ".
std::string maskTimes(std::string s) {
  RE2::GlobalReplace(&s, R"((?m)^\d{1,2}:\d\d(AM|PM) )", "T ");
  return s;
}

std::string readGolden(const std::string& name) {
  return platform::testing::ReadFile(std::string(PREVIEWS_SOURCE_DIR) + "/testdata/cli/" + name);
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dirs_.path().empty());
    usage_ = readGolden("usage.txt");
    ASSERT_FALSE(usage_.empty());
  }
  RunResult run(std::vector<std::string> args) {
    RunOptions o;
    o.argv = {"previews"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dirs_.path();
    // An empty temporary folder: no cached web application.
    o.env = {{"TMPDIR", dirs_.tmp()}, {"NO_COLOR", "1"}};
    RunResult r = e2e::Run(o);
    r.out = maskTimes(r.out);
    return r;
  }

  // Leftovers in the temporary folder after the run.
  std::vector<std::string> tempLeftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dirs_.tmp())) {
      std::string n = e.path().filename().string();
      if (n != "__qvl_preview_cli_cache__") names.push_back(n);
    }
    return names;
  }

  platform::testing::RunFolders dirs_{"clitest"};
  std::string usage_;
};

const std::string kVersionLine = std::string("T INF Version: ") + PREVIEWS_VERSION + "\n";

TEST(CommandLineBinaryTest, BinaryIsBuilt) {
  EXPECT_TRUE(std::filesystem::exists(e2e::BinaryPath())) << e2e::BinaryPath();
}

TEST_F(CommandLineTest, StatusAndOutputTable) {
  const std::string bad_url_message =
      std::string("T ERR -download-url must be a valid url like '") +
      PREVIEWS_DEFAULT_DOWNLOAD_URL + "'. Received: foo bar\n\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-version"}, 0, kVersionLine, ""},
      {{"-version", "-port", "0"}, 0, kVersionLine, ""},
      {{"-port", "70000", "-version"}, 0, kVersionLine, ""},
      {{"-version", "-input", "missing-folder"}, 0, kVersionLine, ""},
      {{"-debug", "-version"}, 0, kVersionLine, ""},
      {{"-h"}, 0, "", usage_},
      {{"-help"}, 0, "", usage_},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n" + usage_},
      {{"-port"}, 2, "", "flag needs an argument: -port\n" + usage_},
      {{"-port", "abc"}, 2, "", "invalid value \"abc\" for flag -port: parse error\n" + usage_},
      {{"-debug=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -debug: parse error\n" + usage_},
      {{"-port", "0"},
       1,
       "T ERR -port must be a valid port between 1 and 65535. Received: 0\n\n",
       ""},
      {{"-port", "65536"},
       1,
       "T ERR -port must be a valid port between 1 and 65535. Received: 65536\n\n",
       ""},
      {{"-input", "missing-folder"},
       1,
       "T ERR -input directory not found, please provide a valid relative file path. Received: "
       "missing-folder\n\n",
       ""},
      {{"-assets", "missing-assets"},
       1,
       "T ERR -assets directory not found, please provide a valid relative file path. Received: "
       "missing-assets\n\n",
       ""},
      {{"notes", "-port", "9000"},
       1,
       "T ERR Unsupported arguments found: [notes -port 9000]\n",
       usage_},
      {{"-debug", "false"}, 1, "T ERR Unsupported arguments found: [false]\n", usage_},
      {{"-download-url", "foo bar"}, 1, bad_url_message, ""},
      {{"-download-url", ""},
       1,
       std::string("T ERR -download-url must be a valid url like '") +
           PREVIEWS_DEFAULT_DOWNLOAD_URL + "'. Received: \n\n",
       ""},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    RunResult r = run(c.args);
    ASSERT_FALSE(r.timed_out) << label;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// Values that pass the checks: the run starts, finds no cached web
// application (the temporary folder is empty and the artifact server refuses
// connections), prints the error and ends with status 0.
TEST_F(CommandLineTest, AcceptedValuesStartTheRun) {
  const std::vector<std::vector<std::string>> cases = {
      {"-port", "1", "-input", "repo", "-download-url", "http://127.0.0.1:1"},
      {"-port", "65535", "-input", "repo", "-download-url", "http://127.0.0.1:1"},
      {"-input", "repo", "-download-url", "/mirror"},
      {"-input", "repo", "-assets", "", "-download-url", "http://127.0.0.1:1"},
  };
  for (const auto& args : cases) {
    std::string label = ::testing::PrintToString(args);
    RunResult r = run(args);
    ASSERT_FALSE(r.timed_out) << label;
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_THAT(r.out, HasSubstr(std::string("T INF Major version: ") + PREVIEWS_VERSION)) << label;
    EXPECT_THAT(r.out, HasSubstr("error checking for updates, attempting to proceed with cached "
                                 "version"))
        << label;
    EXPECT_THAT(r.out, Not(HasSubstr("must be a valid"))) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_THAT(tempLeftovers(), ::testing::IsEmpty()) << label;
  }
}

// A plain file where the cache folder and its fallback should be: the run
// uses a folder of its own, which holds no web application, and ends
// normally.
TEST_F(CommandLineTest, UnusableCacheFolderEndsNormally) {
  const std::string cache = dirs_.tmp() + "/__qvl_preview_cli_cache__";
  std::ofstream(cache) << "not a folder";
  std::ofstream(cache + "-" + std::to_string(::getuid())) << "not a folder";
  RunResult r = run({"-input", "repo", "-download-url", "http://127.0.0.1:1"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(cache));
}

// A temporary folder that is a plain file: no cache folder can be made at
// all, so the preview server cannot be made, which ends the run normally
// with the error as its last line.
TEST_F(CommandLineTest, NoCacheFolderAtAllEndsNormally) {
  const std::string file = dirs_.tmp() + "/plain";
  std::ofstream(file) << "not a folder";
  RunOptions o;
  o.argv = {"previews", "-input", "repo", "-download-url", "http://127.0.0.1:1"};
  o.cwd = dirs_.path();
  o.env = {{"TMPDIR", file}, {"NO_COLOR", "1"}};
  RunResult r = e2e::Run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::EndsWith("mkdirtemp " + file + "/__qvl_preview_cli_cache__-" +
                                         std::to_string(::geteuid()) + "-*: not a directory\n"));
}

TEST_F(CommandLineTest, DebugWritesJSONLinesOnStandardError) {
  RunResult r = run({"-debug", "-input", "repo", "-download-url", "http://127.0.0.1:1"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.err);
  std::string first;
  std::getline(lines, first);
  EXPECT_TRUE(RE2::FullMatch(
      first, R"(\{"level":"trace","time":"[0-9T:.+Z-]+","message":"verbose logging enabled"\})"))
      << first;
  EXPECT_THAT(r.err, HasSubstr(R"("level":"info")"));
  EXPECT_THAT(r.err, HasSubstr(R"("message":"Major version: )" PREVIEWS_VERSION));
  EXPECT_THAT(r.err, HasSubstr(R"("message":"Cache directory is: [)" + dirs_.tmp() +
                               "/__qvl_preview_cli_cache__]"));
  // Only the error that ended the run reaches standard output, as a plain line.
  EXPECT_THAT(r.out, Not(HasSubstr("INF")));
  EXPECT_FALSE(r.out.empty());
}

// A temporary folder whose name holds an escape sequence, with files where
// both cache folders would go and no artifact server: the run uses a folder
// of its own, finds no web application in it and ends, removing that folder;
// the lines name the folders with their control characters escaped.
TEST_F(CommandLineTest, UnusableCacheFolderIsPrintedEscaped) {
  const std::string tmp = dirs_.path() + "/t\x1b]0;T\x07";
  std::filesystem::create_directory(tmp);
  const std::string own = "/__qvl_preview_cli_cache__-" + std::to_string(::geteuid());
  std::ofstream(tmp + "/__qvl_preview_cli_cache__") << "a file";
  std::ofstream(tmp + own) << "a file too";
  RunOptions o;
  o.argv = {"previews", "-input", dirs_.repo()};
  o.env = {{"TMPDIR", tmp}, {"NO_COLOR", "1"}};
  RunResult r = e2e::Run(o);
  EXPECT_EQ(r.status, 0);
  const std::string escaped = dirs_.path() + "/t\\x1b]0;T\\x07";
  EXPECT_THAT(r.out, HasSubstr("error=\"cache directory " + escaped +
                               "/__qvl_preview_cli_cache__: not a directory; cache directory " +
                               escaped + own + ": not a directory\"\n"));
  EXPECT_THAT(r.out, HasSubstr("\nerror accessing cached webapp path: stat " + escaped + own + "-"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"__qvl_preview_cli_cache__", own.substr(1)}))
      << "the run's own cache folder is removed at its end";
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
}

TEST(RequestURITest, Table) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://artifacts.harborlight.example", true},
      {"http://127.0.0.1:8000", true},
      {"/mirror", true},
      {"/", true},
      {"mailto:x", true},
      {"a+b.c-d:rest", true},
      {"", false},
      {"foo bar", false},
      {"relative/path", false},
      {":nothing", false},
      {"1http://x", false},
      {"http://x\n", false},
      {std::string("http://x\x7f"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRequestURI(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace cmd_previews
