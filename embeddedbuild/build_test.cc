/*
 * Tests Build end to end: a table of fixture repositories, each checked against its expected.txt;
 * a golden manifest with its random ids masked; and focused cases for locale resolution, the
 * contentspec size limit, missing or occupied folders, stops and interrupts timed through the
 * thread starter, and generated repositories whose shapes cannot be checked into the source tree.
 * Each test builds into a fresh TempDir and checks Build's error, the BuildResult's status and
 * logs, the files left in the build folder and, often, the parsed manifest.json.
 */
#include "embeddedbuild/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "buildcommon/build_result.h"
#include "embeddedbuild/copy.h"
#include "embeddedbuild/test_util.h"
#include "embeddedbuild/threads.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"
#include "nlohmann/json.hpp"

namespace embeddedbuild {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using testing::inputFor;
using testing::writeFile;

// Each fixture is a folder here with a repo/ to build and an expected.txt describing the result.
const std::string kFixtures = std::string(PREVIEWS_SOURCE_DIR) + "/testdata/embeddedbuild";

// What a fixture's expected.txt says. Lines:
//   status <success|error>         the result's Status
//   manifest <yes|no>              whether manifest.json was written
//   builderror <text>              Build's error (none when absent)
//   unordered                      entries may come in any order (several locales)
//   <severity> <CODE> <message>    one build-log entry; a message ending in "*"
//                                  matches any message with that beginning
//   file <path> / nofile <path>    a path in the build folder exists or not
// "{repo}" stands for the repository's path, and a backslash and n for a
// line feed.
struct Expected {
  // Compared as written with the result's Status, "success" or "error".
  std::string status;
  bool manifest = false;
  // Empty means Build must return no error; otherwise a prefix pattern as in matches.
  std::string build_error;
  bool unordered = false;
  // Every line whose first word is not a keyword, kept whole, severity included.
  std::vector<std::string> entries;
  std::vector<std::string> files, nofiles;
};

Expected readExpected(const std::string& path, const std::string& repo) {
  Expected e;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are comments.
    if (line.empty() || line[0] == '#') continue;
    size_t pos;
    while ((pos = line.find("{repo}")) != std::string::npos) line.replace(pos, 6, repo);
    while ((pos = line.find("\\n")) != std::string::npos) line.replace(pos, 2, "\n");
    // "status success" splits into "status" and "success"; "unordered" has no space, so find gives
    // npos, word is the whole line and rest is empty.
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "status") {
      e.status = rest;
    } else if (word == "manifest") {
      e.manifest = rest == "yes";
    } else if (word == "builderror") {
      e.build_error = rest;
    } else if (word == "unordered") {
      e.unordered = true;
    } else if (word == "file") {
      e.files.push_back(rest);
    } else if (word == "nofile") {
      e.nofiles.push_back(rest);
    } else {
      e.entries.push_back(line);
    }
  }
  return e;
}

// The same "severity CODE message" shape as entry lines in expected.txt.
std::string entryLine(const buildcommon::BuildResultLog& l) {
  return l.Severity + " " + l.Code + " " + l.Message;
}

bool matches(const std::string& want, const std::string& got) {
  // "warn X foo*" matches "warn X foobar"; a lone "*" matches anything, and a literal trailing
  // star cannot be expected.
  if (!want.empty() && want.back() == '*') return got.starts_with(want.substr(0, want.size() - 1));
  return want == got;
}

// Compares entries in order, or, when unordered, pairs each expected entry
// with one matching actual entry.
void expectEntries(const Expected& e, const std::vector<buildcommon::BuildResultLog>& logs,
                   const std::string& name) {
  std::vector<std::string> got;
  for (const auto& l : logs) got.push_back(entryLine(l));
  std::string all;
  for (const auto& g : got) all += "\n  " + g;
  // ASSERT returns from this helper only, so a count mismatch skips the per-entry checks but the
  // calling test goes on.
  ASSERT_EQ(got.size(), e.entries.size()) << name << ": entries were" << all;
  if (!e.unordered) {
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(matches(e.entries[i], got[i])) << name << ": entry " << i << " is " << got[i]
                                                 << "\n want " << e.entries[i];
    }
    return;
  }
  // Marks actual entries already paired so one cannot satisfy two expected lines; pairing is
  // greedy in expected.txt order, the first unused match taking each line.
  std::vector<bool> used(got.size());
  for (const std::string& want : e.entries) {
    bool found = false;
    for (size_t i = 0; i < got.size() && !found; ++i) {
      if (!used[i] && matches(want, got[i])) used[i] = found = true;
    }
    EXPECT_TRUE(found) << name << ": no entry " << want << "; entries were" << all;
  }
}

// The parameter is the fixture folder's name.
class FixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureTest, BuildsAsExpected) {
  const std::string name = GetParam();
  const std::string repo = kFixtures + "/" + name + "/repo";
  Expected want = readExpected(kFixtures + "/" + name + "/expected.txt", repo);
  TempDir build;
  BuildOutput out = Build(inputFor(repo, build.path()));
  // Build always returns a result, even when it also returns an error.
  ASSERT_NE(out.result, nullptr);
  if (want.build_error.empty()) {
    EXPECT_FALSE(out.error) << name << ": " << out.error.message();
  } else {
    EXPECT_TRUE(matches(want.build_error, out.error.message())) << name << ": " << out.error.message();
  }
  EXPECT_EQ(out.result->Status, want.status) << name;
  expectEntries(want, out.result->Logs, name);
  // Every error entry must carry an Error whose message equals the log's message; warnings carry
  // none.
  for (const auto& l : out.result->Logs) {
    if (l.Severity == "error") {
      EXPECT_EQ(l.Error.message(), l.Message) << name;
    } else {
      EXPECT_FALSE(l.Error) << name;
    }
  }
  EXPECT_EQ(fs::exists(build / "manifest.json"), want.manifest) << name;
  for (const auto& f : want.files) EXPECT_TRUE(fs::exists(build / f)) << name << ": " << f;
  for (const auto& f : want.nofiles) EXPECT_FALSE(fs::exists(build / f)) << name << ": " << f;
}

// The lambda makes each fixture's name its test name, so fixture names must be valid gtest names.
INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest,
                         ::testing::Values("minimal", "no_contentspec", "empty_contentspec",
                                           "version_2", "version_1_0", "undeclared_key",
                                           "malformed_yaml", "missing_default_locale",
                                           "unsupported_locale", "missing_content", "navigation",
                                           "frontmatter_errors", "golden", "bad_params_key",
                                           "no_locale_accepted", "locales_before_content"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

nlohmann::json buildAndReadManifest(const std::string& repo, const std::string& build) {
  BuildOutput out = Build(inputFor(repo, build));
  // EXPECT rather than ASSERT: a failed build still goes on to read whatever manifest.json is
  // there.
  EXPECT_FALSE(out.error) << out.error.message();
  return nlohmann::json::parse(ReadFile(build + "/manifest.json"));
}

// The ids are random, so they are replaced before the comparison; each must
// be a version 4 UUID and none may repeat.
std::string replaceIds(std::string text, std::set<std::string>* ids) {
  // Captures each id's value; FindAndConsume moves input past every match, so all ids are visited
  // in turn.
  static const RE2 id_re(R"re("id": "([^"]*)")re");
  re2::StringPiece input(text);
  std::string id;
  while (RE2::FindAndConsume(&input, id_re, &id)) {
    // Empty ids, those of empty navigation nodes, are neither collected nor format-checked.
    if (!id.empty()) ids->insert(id);
    // A version 4 UUID has a 4 starting its third group and one of 8, 9, a or b starting its
    // fourth.
    EXPECT_TRUE(id.empty() || RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << id;
  }
  // Only 36-character ids are masked, so empty ids stay "" in the compared text.
  RE2::GlobalReplace(&text, R"("id": "[0-9a-f-]{36}")", R"("id": "<id>")");
  return text;
}

TEST(BuildTest, GoldenManifest) {
  TempDir build;
  BuildOutput out = Build(inputFor(kFixtures + "/golden/repo", build.path()));
  ASSERT_FALSE(out.error) << out.error.message();
  std::string got = ReadFile(build / "manifest.json");
  std::set<std::string> ids;
  std::string replaced = replaceIds(got, &ids);
  // A repeated id would collapse in the set and give fewer than 10.
  EXPECT_EQ(ids.size(), 10u);  // every non-empty node has its own id
  const std::string golden = kFixtures + "/golden/manifest.json";
  // UPDATE_GOLDEN=1 rewrites the golden file after a deliberate change.
  if (std::getenv("UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << replaced;
  EXPECT_EQ(replaced, ReadFile(golden));
  // The manifest ends without a line feed.
  EXPECT_NE(got.back(), '\n');
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  // Example: with umask 022 the expected mode is 0644; with 077 it is 0600.
  EXPECT_EQ(testing::modeOf(build / "manifest.json"), 0644u & ~umask_now);

  // A second build of the same repository gives new ids.
  TempDir again;
  ASSERT_FALSE(Build(inputFor(kFixtures + "/golden/repo", again.path())).error);
  std::set<std::string> ids2;
  // Masked, the second manifest is identical to the first, so only the ids differ.
  EXPECT_EQ(replaceIds(ReadFile(again / "manifest.json"), &ids2), replaced);
  // No id of the first build comes back in the second.
  for (const auto& id : ids2) EXPECT_FALSE(ids.contains(id));
}

TEST(BuildTest, MinimalNavigation) {
  TempDir build;
  nlohmann::json m = buildAndReadManifest(kFixtures + "/minimal/repo", build.path());
  // The default locale's root node is the content folder's index page.
  const nlohmann::json& root = m["content"]["en-US"];
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(root["resource"], "/content/index.md");
  EXPECT_EQ(root["title"], "Home");
  ASSERT_EQ(root["navigation"].size(), 1u);
  const nlohmann::json& setup = root["navigation"][0];
  EXPECT_EQ(setup["path"], "/setup");
  EXPECT_EQ(setup["resource"], "/content/setup.md");
  EXPECT_EQ(setup["title"], "Setup");
  EXPECT_TRUE(setup["navigation"].is_array());
  EXPECT_TRUE(setup["navigation"].empty());
  // contains tells a missing key from a null one, so this checks that no weight is written.
  EXPECT_FALSE(setup.contains("weight"));
  // m is not const, so operator[] adds a null for a missing key; is_null holds whether params is
  // null or absent.
  EXPECT_TRUE(m["params"].is_null());
  EXPECT_TRUE(m["additionalLinks"].is_array() && m["additionalLinks"].empty());
  EXPECT_EQ(m["version"], 2);
  EXPECT_EQ(m["contentGuideId"], "content-id");
  EXPECT_EQ(m["defaultLocaleCode"], "en-US");
}

TEST(BuildTest, NavigationFixture) {
  TempDir build;
  nlohmann::json m = buildAndReadManifest(kFixtures + "/navigation/repo", build.path());
  // "en" and "en-US" are one locale; ja follows.
  ASSERT_EQ(m["localeCodes"].size(), 2u);
  EXPECT_EQ(m["localeCodes"]["en-US"]["weight"], 1);
  EXPECT_EQ(m["localeCodes"]["ja-JP"]["weight"], 20);
  EXPECT_EQ(m["defaultLocaleCode"], "en-US");
  const nlohmann::json& ja = m["content"]["ja-JP"]["navigation"];
  const nlohmann::json& en = m["content"]["en-US"]["navigation"];
  // Returns a copy of the first node with that path, or null json when none has it.
  auto byPath = [](const nlohmann::json& list, const std::string& path) {
    for (const auto& n : list) {
      if (n["path"] == path) return n;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(byPath(ja, "/getting-started")["resource"], "/content/Getting Started/index.ja.md");
  EXPECT_EQ(byPath(en, "/getting-started")["navigation"][0]["path"], "/getting-started/first-steps");
  EXPECT_EQ(byPath(en, "/both")["title"], "Both plain");  // index.md wins over index.en.md
  EXPECT_EQ(byPath(en, "/node-modules")["title"], "Modules");
  // A hidden page gets no node at all.
  EXPECT_TRUE(byPath(en, "/hidden").is_null());
  // The folder without a Japanese index page is an empty node for ja-JP only.
  EXPECT_EQ(byPath(en, "/noindex-ja")["title"], "English only");
  // Counts the Japanese empty nodes: an empty id, a null navigation and an empty path.
  int empty = 0;
  for (const auto& n : ja) {
    if (n["id"] == "") {
      ++empty;
      EXPECT_TRUE(n["navigation"].is_null());
      EXPECT_EQ(n["path"], "");
    }
  }
  EXPECT_EQ(empty, 1);
  // Children sorted by weight: setup (2), Getting Started (3), node_modules (4),
  // noindex-ja (5), both (6) for en-US.
  std::vector<std::string> paths;
  for (const auto& n : en) paths.push_back(n["path"]);
  EXPECT_THAT(paths, ::testing::ElementsAre("/setup", "/getting-started", "/node-modules",
                                            "/noindex-ja", "/both"));
}

// "en" in the spec must come out as "en-US" and "ja" as "ja-JP".
TEST(BuildTest, ResolvesLocales) {
  TempDir dir;
  writeFile(dir / "repo/contentspec.yaml",
            "version: \"2.0\"\ndefaultLocaleCode: en\nlocaleCodes: [en-US, ja]\n");
  writeFile(dir / "repo/content/index.md", "---\ntitle: Home\n---\n");
  writeFile(dir / "repo/content/index.ja.md", "---\ntitle: Home\n---\n");
  fs::create_directories(dir / "build");
  nlohmann::json m = buildAndReadManifest(dir / "repo", dir / "build");
  std::vector<std::string> codes;
  for (const auto& [code, _] : m["localeCodes"].items()) codes.push_back(code);
  // nlohmann::json keeps object keys sorted, so this checks which codes are present, not the order
  // they were first seen.
  EXPECT_THAT(codes, ::testing::ElementsAre("en-US", "ja-JP"));
  // The native language name, compared as UTF-8.
  EXPECT_EQ(m["localeCodes"]["ja-JP"]["languageName"], "\u65E5\u672C\u8A9E");
  EXPECT_EQ(m["content"].size(), 2u);
}

TEST(BuildTest, UnsupportedLocaleListsAcceptedCodes) {
  TempDir build;
  BuildOutput out = Build(inputFor(kFixtures + "/unsupported_locale/repo", build.path()));
  ASSERT_FALSE(out.error);
  ASSERT_FALSE(out.result->Logs.empty());
  const std::string& msg = out.result->Logs[0].Message;
  // Takes the words between the message's first '[' and the next ']', the list that bracketList
  // writes.
  std::string list = msg.substr(msg.find('[') + 1);
  list = list.substr(0, list.find(']'));
  std::istringstream words(list);
  std::set<std::string> codes{std::istream_iterator<std::string>(words), {}};
  // The set counts distinct accepted codes.
  EXPECT_EQ(codes.size(), 31u) << msg;
  EXPECT_TRUE(codes.contains("zh-TW"));
  nlohmann::json m = nlohmann::json::parse(ReadFile(build / "manifest.json"));
  // The rejected default leaves the default code empty while the one accepted locale is still
  // listed.
  EXPECT_EQ(m["defaultLocaleCode"], "");
  EXPECT_EQ(m["localeCodes"].size(), 1u);
}

TEST(BuildTest, NoAcceptedLocaleWritesEmptyTables) {
  TempDir build;
  nlohmann::json m = buildAndReadManifest(kFixtures + "/no_locale_accepted/repo", build.path());
  EXPECT_TRUE(m["localeCodes"].is_object() && m["localeCodes"].empty());
  EXPECT_TRUE(m["content"].is_object() && m["content"].empty());
  // With no locale, no content is copied either.
  EXPECT_FALSE(fs::exists(build / "content"));
}

TEST(BuildTest, Version1SpecIsConverted) {
  TempDir build;
  BuildOutput out = Build(inputFor(kFixtures + "/version_1_0/repo", build.path()));
  ASSERT_FALSE(out.error);
  // The result reports the converted spec, version "2.0", with the default code as written.
  EXPECT_EQ(out.result->ContentSpecData.Version, "2.0");
  EXPECT_EQ(out.result->ContentSpecData.DefaultLocaleCode, "en");
  nlohmann::json m = nlohmann::json::parse(ReadFile(build / "manifest.json"));
  EXPECT_EQ(m["params"]["author"], "Harborlight");
  EXPECT_EQ(m["localeCodes"].size(), 2u);
}

TEST(BuildTest, SizeLimit) {
  const std::string repo = kFixtures + "/minimal/repo";
  // The limit is set from the file's own size to find the edge.
  const auto size = static_cast<std::int64_t>(fs::file_size(repo + "/contentspec.yaml"));
  {
    TempDir build;
    BuildInput in = inputFor(repo, build.path());
    // A limit equal to the size passes with no entry, so the limit is inclusive.
    in.ContentSpecMaxSizeBytes = size;
    BuildOutput out = Build(in);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.result->Logs.empty());
    EXPECT_EQ(out.result->Status, "success");
  }
  {
    TempDir build;
    BuildInput in = inputFor(repo, build.path());
    // One byte less logs the error entry naming that limit, yet Build returns no error.
    in.ContentSpecMaxSizeBytes = size - 1;
    BuildOutput out = Build(in);
    EXPECT_FALSE(out.error);
    ASSERT_EQ(out.result->Logs.size(), 1u);
    EXPECT_EQ(entryLine(out.result->Logs[0]),
              fmt::format("error ERROR_CONTENT_SPEC_EXCEEDS_MAX_BYTE_SIZE error contentspec file "
                          "exceeds max byte size of {} bytes",
                          size - 1));
    EXPECT_EQ(out.result->Status, "error");
    // The build goes on.
    EXPECT_TRUE(fs::exists(build / "manifest.json"));
    EXPECT_TRUE(fs::exists(build / "content/setup.md"));
  }
  {
    TempDir build;
    BuildInput in = inputFor(repo, build.path());
    // A limit of 0 also logs the error, so zero is not treated as no limit.
    in.ContentSpecMaxSizeBytes = 0;
    EXPECT_EQ(Build(in).result->Logs.size(), 1u);
  }
}

TEST(BuildTest, MissingFolders) {
  TempDir dir;
  // A missing source is reported through Build's error and adds no log entry.
  BuildOutput out = Build(inputFor(dir / "nowhere", dir.path()));
  EXPECT_EQ(out.error.message(), "source repo path does not exist");
  ASSERT_NE(out.result, nullptr);
  EXPECT_TRUE(out.result->Logs.empty());
  // A missing destination is also Build's error, while the result's Status stays "success".
  out = Build(inputFor(kFixtures + "/minimal/repo", dir / "nowhere"));
  EXPECT_EQ(out.error.message(), "destination build path does not exist");
  EXPECT_EQ(out.result->Status, "success");
}

TEST(BuildTest, StaticFolderAlreadyInBuild) {
  TempDir build;
  // A static folder already in the build folder stops the build before manifest.json is written.
  fs::create_directories(build / "static");
  BuildOutput out = Build(inputFor(kFixtures + "/golden/repo", build.path()));
  EXPECT_EQ(out.error.message(), "destination already exists");
  EXPECT_FALSE(fs::exists(build / "manifest.json"));
}

// A stopped build ends at its next file, and nothing more is written into
// the build folder; a build with a token of its own is not affected.
TEST(BuildTest, StoppedBuildsEndAtTheirNextFile) {
  TempDir build, other;
  std::stop_source stop;
  // Stopped before Build starts, so the build folder must stay empty.
  stop.request_stop();
  BuildInput in = inputFor(kFixtures + "/golden/repo", build.path());
  in.Stop = stop.get_token();
  BuildOutput out = Build(in);
  EXPECT_EQ(out.error.message(), "build stopped");
  // The error can be told apart from other failures through kStopped.
  EXPECT_TRUE(out.error.Is(kStopped));
  EXPECT_TRUE(fs::is_empty(build.path()));
  // A build given no token runs to its end.
  out = Build(inputFor(kFixtures + "/golden/repo", other.path()));
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_TRUE(fs::exists(other / "manifest.json"));
}

// Plays an interrupt at a chosen moment of a build through the thread
// starter, by which the build starts its copy workers and then its tasks:
// `first` runs as the first thread is asked for (the copier has its floor
// by then, and nothing is copied yet), `last` once every thread the build
// started has ended (every copy is done, manifest.json is not yet written).
class AtBuildThreads {
 public:
  // Members are built in declaration order, so first_, last_ and the counters exist before
  // starter_ can call the lambda.
  AtBuildThreads(std::function<void()> first, std::function<void()> last)
      : first_(std::move(first)),
        last_(std::move(last)),
        starter_([this](std::function<void()> fn) {
          // fetch_add returns the count before the increment, so first_ runs once, on the thread
          // asking for the first thread, before that thread exists.
          if (started_.fetch_add(1) == 0 && first_) first_();
          // Each thread runs the build's function and then adds to ended_.
          return std::jthread([this, fn = std::move(fn)] {
            fn();
            // The copy workers end only when the copier goes, after the
            // tasks, so this count meets the other only once.
            if (ended_.fetch_add(1) + 1 == started_.load() && last_) last_();
          });
        }) {}
  // The lambda captures this, so copying would leave a copy's starter pointing at the original.
  AtBuildThreads(const AtBuildThreads&) = delete;
  AtBuildThreads& operator=(const AtBuildThreads&) = delete;

 private:
  std::function<void()> first_, last_;
  std::atomic<int> started_{0}, ended_{0};
  // Declared last, so it is destroyed first, before the functions and counters it uses.
  ThreadStarterForTest starter_;
};

// A stop that comes once every file is copied still keeps manifest.json out.
TEST(BuildTest, AStopAfterTheCopiesWritesNoManifest) {
  TempDir build;
  std::stop_source stop;
  BuildInput in = inputFor(kFixtures + "/golden/repo", build.path());
  in.Stop = stop.get_token();
  BuildOutput out;
  {
    // No first_: only the stop after the last thread ends is played.
    AtBuildThreads at({}, [&] { stop.request_stop(); });
    out = Build(in);
  }
  EXPECT_EQ(out.error.message(), "build stopped");
  // Copies made before the stop stay in the build folder.
  EXPECT_TRUE(fs::exists(build / "content/setup.md"));
  EXPECT_TRUE(fs::exists(build / "static/policy.json"));
  EXPECT_FALSE(fs::exists(build / "manifest.json"));
}

// An interrupt removes the build folder while the build runs: the build's
// copies fail and make it again nowhere.
TEST(BuildTest, ABuildFolderRemovedWhileBuildingIsNotMadeAgain) {
  TempDir dir;
  const std::string build = dir / "build";
  fs::create_directories(build);
  BuildOutput out;
  {
    // The build folder is removed as the first thread is asked for, before anything is copied.
    AtBuildThreads at([&] { fs::remove_all(build); }, {});
    out = Build(inputFor(kFixtures + "/golden/repo", build));
  }
  EXPECT_TRUE(out.error);
  // No copy or manifest write recreated the removed folder.
  EXPECT_FALSE(fs::exists(build));
}

TEST(BuildTest, NoStaticFolder) {
  TempDir build;
  BuildOutput out = Build(inputFor(kFixtures + "/minimal/repo", build.path()));
  EXPECT_FALSE(out.error);
  // A repository without a static folder leaves none in the build.
  EXPECT_FALSE(fs::exists(build / "static"));
}

TEST(BuildTest, ContentSpecDataAndSummary) {
  TempDir dir;
  writeFile(dir / "repo/contentspec.yaml",
            "version: \"2.0\"\ndefaultLocaleCode: en-US\nlocaleCodes: [ja]\n"
            "zvsAccountConfig:\n  accountSources: [CustomerProvided, Harborlight, Other]\n");
  writeFile(dir / "repo/content/index.md", "---\ntitle: Home\n---\n");
  fs::create_directories(dir / "build");
  BuildOutput out = Build(inputFor(dir / "repo", dir / "build"));
  ASSERT_FALSE(out.error);
  // Known account sources are turned to snake case and others left as written, in the spec data
  // and the summary alike.
  EXPECT_THAT(out.result->ContentSpecData.ZvsAccountConfig.AccountSources,
              ::testing::ElementsAre("customer_provided", "harborlight", "Other"));
  EXPECT_THAT(out.result->ContentSpecSummary.AccountSources,
              ::testing::ElementsAre("customer_provided", "harborlight", "Other"));
  // The summary lists locale codes as written, "ja", not canonicalised.
  EXPECT_THAT(out.result->ContentSpecSummary.LocaleCodes, ::testing::ElementsAre("ja"));
}

// Repositories whose shape cannot live in the source tree (a .git folder,
// names with control characters, deep chains, links) are made on the spot.
class GeneratedRepoTest : public ::testing::Test {
 protected:
  // Each generated repository starts valid for both locales, so any log entry comes from what the
  // test adds.
  void SetUp() override {
    writeFile(dir_ / "repo/contentspec.yaml",
              "version: \"2.0\"\ndefaultLocaleCode: en-US\nlocaleCodes: [ja]\n");
    page("index.md", "Home");
    page("index.ja.md", "Home");
    fs::create_directories(dir_ / "build");
  }
  void page(const std::string& rel, const std::string& title) {
    writeFile(dir_ / ("repo/content/" + rel), "---\ntitle: " + title + "\n---\n");
  }
  BuildOutput build() { return Build(inputFor(dir_ / "repo", dir_ / "build")); }
  // Sorted, so entries from the two locale tasks compare without regard to order.
  std::vector<std::string> entries(const BuildOutput& out) {
    std::vector<std::string> lines;
    for (const auto& l : out.result->Logs) lines.push_back(entryLine(l));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  TempDir dir_;
};

TEST_F(GeneratedRepoTest, GitFolderIsSkipped) {
  page(".git/index.md", "Git");
  // Pages below .git would otherwise be read; skipping them logs nothing.
  page(".git/objects/x.md", "Object");
  BuildOutput out = build();
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.result->Logs.empty());
  EXPECT_FALSE(fs::exists(dir_ / "build/content/.git"));
}

// A page without a weight weighs 999: after 998, before 1000, whatever the
// names say (equal weights keep name order).
TEST_F(GeneratedRepoTest, PageWithoutWeightComesBetween998And1000) {
  writeFile(dir_ / "repo/content/a.md", "---\ntitle: A\nweight: 1000\n---\n");
  writeFile(dir_ / "repo/content/z.md", "---\ntitle: Z\nweight: 998\n---\n");
  page("m.md", "M");
  BuildOutput out = build();
  ASSERT_FALSE(out.error) << out.error.message();
  nlohmann::json m = nlohmann::json::parse(ReadFile(dir_ / "build/manifest.json"));
  std::vector<std::string> titles;
  for (const auto& n : m["content"]["en-US"]["navigation"]) titles.push_back(n["title"]);
  // Z (998), then M (no weight, 999), then A (1000): weight beats name order.
  EXPECT_THAT(titles, ::testing::ElementsAre("Z", "M", "A"));
}

TEST_F(GeneratedRepoTest, DepthWarningsAndLimit) {
  std::string rel;
  // A chain d2 to d21 with both locales' index pages at each level.
  for (int level = 2; level <= 21; ++level) {
    rel += "d" + std::to_string(level) + "/";
    page(rel + "index.md", "Level " + std::to_string(level));
    page(rel + "index.ja.md", "Level " + std::to_string(level));
  }
  BuildOutput out = build();
  ASSERT_FALSE(out.error) << out.error.message();
  std::vector<std::string> want;
  // Each locale logs a warning for depths 6 to 20 and one error at the maximum, so the list is
  // doubled.
  for (int i = 0; i < 2; ++i) {
    for (int depth = 6; depth <= 20; ++depth) {
      want.push_back(fmt::format("warn EXCEEDED_NESTED_NAVIGATION_DEPTH exceeded recommended "
                                 "navigation depth: recommended depth: 5, current depth: {}",
                                 depth));
    }
    want.push_back("error EXCEEDED_NESTED_NAVIGATION_DEPTH exceeded maximum navigation depth: "
                   "maximum depth: 20");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(out), want);
  // rfind drops the last segment, d21/, so the index page at depth 20 is copied and the one below
  // is not.
  EXPECT_TRUE(fs::exists(dir_ / ("build/content/" + rel.substr(0, rel.rfind("d21/")) + "index.md")));
  EXPECT_FALSE(fs::exists(dir_ / ("build/content/" + rel + "index.md")));
}

TEST_F(GeneratedRepoTest, ControlCharacterInFolderName) {
  // Each locale task meets the folder, hence one error per locale.
  page("tab\there/index.md", "Tab");
  page("tab\there/index.ja.md", "Tab");
  BuildOutput out = build();
  ASSERT_FALSE(out.error);
  std::string want =
      "error INVALID_DIRECTORY_NAME invalid directory name 'content': parse "
      "\"/content/tab\\there/index.md\": net/url: invalid control character in URL";
  std::string want_ja =
      "error INVALID_DIRECTORY_NAME invalid directory name 'content': parse "
      "\"/content/tab\\there/index.ja.md\": net/url: invalid control character in URL";
  EXPECT_THAT(entries(out), ::testing::UnorderedElementsAre(want, want_ja));
  // The folder with the bad name is not copied.
  EXPECT_FALSE(fs::exists(dir_ / "build/content/tab\there"));
}

TEST_F(GeneratedRepoTest, ControlCharacterInPageNameKeepsEarlierChildren) {
  page("a.md", "A");
  page("b\tc.md", "B");
  page("d.md", "D");
  page("sub/index.md", "Sub");
  BuildOutput out = build();
  ASSERT_FALSE(out.error);
  // The Japanese task only misses the sub-folder's index page.
  EXPECT_THAT(entries(out),
              ::testing::ElementsAre(
                  "error INVALID_DIRECTORY_NAME invalid directory name 'content': parse "
                  "\"/content/b\\tc.md\": net/url: invalid control character in URL",
                  "error MISSING_INDEX_MARKDOWN no index markdown file found in directory 'sub' "
                  "for locale 'ja-JP'"));
  nlohmann::json m = nlohmann::json::parse(ReadFile(dir_ / "build/manifest.json"));
  // The folder keeps what it had: a.md; d.md and the sub-folder are not read.
  const nlohmann::json& nav = m["content"]["en-US"]["navigation"];
  // Only a.md precedes the bad name, so the English navigation has a single child.
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0]["path"], "/a");
  EXPECT_TRUE(fs::exists(dir_ / "build/content/a.md"));
  EXPECT_FALSE(fs::exists(dir_ / "build/content/d.md"));
}

TEST_F(GeneratedRepoTest, UnreadablePageFailsTheBuild) {
  ::symlink((dir_ / "nowhere.md").c_str(), (dir_ / "repo/content/broken.md").c_str());
  BuildOutput out = build();
  EXPECT_EQ(out.error.message(),
            "open " + (dir_ / "repo/content/broken.md") + ": no such file or directory");
  // A failed build writes no manifest.
  EXPECT_FALSE(fs::exists(dir_ / "build/manifest.json"));
}

TEST_F(GeneratedRepoTest, LinkedFolderIsNotFollowed) {
  page("../elsewhere/index.md", "Elsewhere");
  ::symlink((dir_ / "repo/elsewhere").c_str(), (dir_ / "repo/content/linked").c_str());
  BuildOutput out = build();
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.result->Logs.empty());
  // The linked folder is skipped without a log entry.
  EXPECT_FALSE(fs::exists(dir_ / "build/content/linked"));
}

TEST_F(GeneratedRepoTest, UnreadableFolderFailsTheBuild) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  page("locked/index.md", "Locked");
  ::chmod((dir_ / "repo/content/locked").c_str(), 0);
  BuildOutput out = build();
  EXPECT_EQ(out.error.message(),
            "open " + (dir_ / "repo/content/locked") + ": permission denied");
}

// A repository's own content or static folder that is a link: one leading
// to a folder inside the repository is built from, one leading outside is
// missing and says why.
TEST_F(GeneratedRepoTest, TopFoldersLinkedOutsideAreMissing) {
  writeFile(dir_ / "outside/secret.txt", "secret");
  writeFile(dir_ / "outside/index.md", "---\ntitle: Outside\n---\n");
  writeFile(dir_ / "repo/media/logo.txt", "logo");
  writeFile(dir_ / "repo-more/secret.txt", "secret");
  const std::string kWarn = "warn DIRECTORY_OUTSIDE_REPOSITORY directory '";
  const std::string kWhy = "' is a symbolic link leading outside the repository, so it is treated as missing";
  struct Case {
    std::string name, static_target, content_target;
    std::vector<std::string> entries;
    bool static_copied;
  } cases[] = {
      {"static inside", "media", "", {}, true},
      {"static absolute inside", dir_ / "repo/media", "", {}, true},
      {"static outside", "../outside", "", {kWarn + "static" + kWhy}, false},
      {"static absolute outside", dir_ / "outside", "", {kWarn + "static" + kWhy}, false},
      {"static in a sibling", "../repo-more", "", {kWarn + "static" + kWhy}, false},
      {"content outside",
       "",
       "../outside",
       {"error MISSING_CONTENT_DIRECTORY required directory 'content' does not exist",
        kWarn + "content" + kWhy},
       false},
  };
  // The real content folder is moved away so each case can link content to "pages", inside the
  // repository, or elsewhere.
  fs::rename(dir_ / "repo/content", dir_ / "repo/pages");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove deletes the link itself, not its target.
    fs::remove(dir_ / "repo/static");
    fs::remove(dir_ / "repo/content");
    // A relative target is read from the link's own folder, the repository.
    if (!c.static_target.empty()) fs::create_directory_symlink(c.static_target, dir_ / "repo/static");
    fs::create_directory_symlink(c.content_target.empty() ? "pages" : c.content_target,
                                 dir_ / "repo/content");
    // Each case builds into an empty folder, so no case sees another's files.
    fs::remove_all(dir_ / "build");
    fs::create_directories(dir_ / "build");
    BuildOutput out = build();
    EXPECT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(entries(out), c.entries);
    EXPECT_EQ(fs::exists(dir_ / "build/static/logo.txt"), c.static_copied);
    // Whatever the case, a file lying outside the repository is never copied.
    EXPECT_FALSE(fs::exists(dir_ / "build/static/secret.txt"));
  }
}

}  // namespace
}  // namespace embeddedbuild
