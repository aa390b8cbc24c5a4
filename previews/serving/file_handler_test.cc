#include "previews/serving/file_handler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"
#include "previews/httpserver/disk_pool.h"
#include "previews/httpserver/http_server.h"
#include "previews/httpserver/http_server_testing.h"
#include "previews/serving/answer_body_testing.h"
#include "previews/serving/byte_ranges.h"
#include "previews/serving/conditional.h"
#include "previews/serving/http_date.h"
#include "previews/serving/rebuild_gate.h"
#include "previews/serving/router.h"
#include "previews/serving/serving_testing.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using platform::testing::LogCapture;
using testing::Write;

constexpr char kSecret[] = "SECRET-OUTSIDE-THE-FOLDER";

// Sets a path's modification time `offset` away from now.
void SetModTime(const std::string& path, std::chrono::seconds offset) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec += offset.count();
  times[0] = times[1];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a handler answered, its body read whole.
struct Reply {
  int status = 0;
  std::string body;
  Fields fields;
  std::string header(const std::string& name) const { return fields.Get(name); }
};

// Calls a handler as the server would, on a connection outside any server,
// the body of an answer given in pieces read whole.
Reply Call(const HTTPHandler& h, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Request req;
  req.method = "GET";
  req.target = target;
  for (const auto& [k, v] : headers) req.fields.Add(k, v);
  Answer res;
  DetachedConnection conn;
  h(req, res, conn);
  return {res.status, testing::ReadBody(res), res.fields};
}

// The piece of a file body from `offset` on, of at most 256 KiB, appended to
// `out` as the server reads it. False when nothing was read.
bool ReadFilePiece(const FileBody& f, std::size_t offset, std::string& out) {
  const std::size_t before = out.size();
  return previews::ReadFilePiece(f, offset, 256 << 10, out) || out.size() > before;
}

class FileHandlerTest : public testing::ServingTest {
 protected:
  FileHandlerTest() : ServingTest("filehandlertest") {}
};

// A validator goes only with a file whose time lies in a second that has
// passed: a change within the current second would keep the date.
TEST_F(FileHandlerTest, LastModifiedOnlyForTimesInAPastSecond) {
  const std::string dir = root_ + "/site";
  Write(dir + "/settled.txt", "settled");
  Write(dir + "/fresh.txt", "fresh");
  SetModTime(dir + "/settled.txt", std::chrono::seconds(-5));
  // Later than now, so that it is still in no past second while the test runs.
  SetModTime(dir + "/fresh.txt", std::chrono::seconds(5));
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir, false);

  struct Case {
    std::string target;
    bool validator;
  } cases[] = {{"/settled.txt", true}, {"/fresh.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply a = Call(h, c.target);
    ASSERT_EQ(a.status, 200);
    const std::string lm = a.header("Last-Modified");
    EXPECT_EQ(!lm.empty(), c.validator) << lm;
    const std::string future = "Fri, 01 Jan 2100 00:00:00 GMT";
    // Without a validator no condition confirms the copy held.
    Reply again = Call(h, c.target, {{"If-Modified-Since", c.validator ? lm : future}});
    EXPECT_EQ(again.status, c.validator ? 304 : 200);
    Reply ranged =
        Call(h, c.target, {{"Range", "bytes=0-1"}, {"If-Range", c.validator ? lm : future}});
    EXPECT_EQ(ranged.status, c.validator ? 206 : 200);
  }
}

// A large file is streamed from the open file; a change to it while it is
// sent cuts the body short, so that no client takes a mixed copy as whole.
TEST_F(FileHandlerTest, StreamOfAFileChangedMeanwhileIsCutShort) {
  const std::string dir = root_ + "/site";
  const std::string big(2 << 20, 'x');
  Write(dir + "/big.bin", big);
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir, false);
  Request req;
  req.method = "GET";
  req.target = "/big.bin";
  DetachedConnection conn;
  Answer res;
  h(req, res, conn);
  const auto* file = std::get_if<FileBody>(&res.body);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->length, big.size());
  std::string body;
  ASSERT_TRUE(ReadFilePiece(*file, 0, body));
  ASSERT_GT(body.size(), 0u);
  ASSERT_LT(body.size(), big.size());
  std::ofstream(dir + "/big.bin", std::ios::binary | std::ios::app) << "more";
  const std::size_t sent = body.size();
  EXPECT_FALSE(ReadFilePiece(*file, sent, body));
  EXPECT_EQ(body.size(), sent);

  // A file only removed (a rebuild emptying the build folder) keeps its
  // bytes for the stream, which goes on to the end.
  Write(dir + "/big.bin", big);
  Answer again;
  h(req, again, conn);
  file = std::get_if<FileBody>(&again.body);
  ASSERT_NE(file, nullptr);
  body.clear();
  ASSERT_TRUE(ReadFilePiece(*file, 0, body));
  fs::remove(dir + "/big.bin");
  while (body.size() < big.size() && ReadFilePiece(*file, body.size(), body)) {
  }
  EXPECT_TRUE(body == big) << body.size() << " bytes";
}

// Several ranges of a large file make a body given a piece at a time, which
// a change to the file cuts short in the same way.
TEST_F(FileHandlerTest, MultipartBodyOfAFileChangedMeanwhileIsCutShort) {
  const std::string dir = root_ + "/site";
  const std::string big(2 << 20, 'x');
  Write(dir + "/big.bin", big);
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir, false);
  Request req;
  req.method = "GET";
  req.target = "/big.bin";
  req.fields.Add("Range", "bytes=0-1048575,1048577-");
  DetachedConnection conn;
  Answer res;
  h(req, res, conn);
  ASSERT_EQ(res.status, 206);
  const auto* pieces = std::get_if<PieceProvider>(&res.body);
  ASSERT_NE(pieces, nullptr);
  std::string body;
  // The first part's head, then the first piece of its bytes.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pieces->next(body.size(), pieces->length - body.size(), body)) << i;
  }
  ASSERT_LT(body.size(), pieces->length);
  std::ofstream(dir + "/big.bin", std::ios::binary | std::ios::app) << "more";
  const std::size_t sent = body.size();
  EXPECT_FALSE(pieces->next(sent, pieces->length - sent, body));
  EXPECT_EQ(body.size(), sent);
}

// A multipart body asked for in pieces smaller than its parts' heads comes
// out as it does whole, each piece within what was asked for.
TEST_F(FileHandlerTest, MultipartBodyInSmallPieces) {
  const std::string dir = root_ + "/site";
  Write(dir + "/page.html", "<p>page</p>");
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir, false);
  Request req;
  req.method = "GET";
  req.target = "/page.html";
  req.fields.Add("Range", "bytes=0-1,3-6");
  DetachedConnection conn;
  Answer res;
  h(req, res, conn);
  const auto* pieces = std::get_if<PieceProvider>(&res.body);
  ASSERT_NE(pieces, nullptr);
  const std::string whole = testing::ReadBody(res);
  ASSERT_EQ(whole.size(), pieces->length);
  EXPECT_THAT(whole, ::testing::HasSubstr("Content-Range: bytes 0-1/11\r\n"));
  std::string body;
  while (body.size() < pieces->length) {
    const std::size_t before = body.size();
    ASSERT_TRUE(pieces->next(before, 5, body)) << before;
    ASSERT_GT(body.size(), before);
    ASSERT_LE(body.size(), before + 5);
  }
  EXPECT_EQ(body, whole);
}

// A Range header that does not parse is ignored; one that parses but lies
// past the end is refused.
TEST_F(FileHandlerTest, UnparsableRangesAreIgnored) {
  const std::string dir = root_ + "/site";
  Write(dir + "/page.html", "<p>page</p>");
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir, false);
  struct Case {
    std::string range;
    int status;
    std::string body;
  } cases[] = {
      {"bytes=abc", 200, "<p>page</p>"},
      {"items=0-1", 200, "<p>page</p>"},
      {"bytes=5-2", 200, "<p>page</p>"},
      {"bytes=0-1,x", 200, "<p>page</p>"},
      {"bytes=--1", 200, "<p>page</p>"},
      {"bytes=0-2", 206, "<p>"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Reply a = Call(h, "/page.html", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

// An answer to a Range is never much larger than the file: ranges that
// overlap give one part, and a list of too many parts gets the whole file.
TEST_F(FileHandlerTest, RangeAnswersStayNearTheFileSize) {
  const std::string dir = root_ + "/site";
  const std::string data(3 * 1024 * 1024, 'd');
  Write(dir + "/big.bin", data);
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir, false);
  std::string spread = "bytes=";
  for (int i = 0; i < 100000; ++i) spread += fmt::format("{}-{},", i * 31, i * 31);
  std::string same = "bytes=";
  for (int i = 0; i < 100000; ++i) same += "10-19,";
  struct Case {
    std::string name;
    std::string range;
    int status;
    std::size_t body;
    std::string contentRange;
  } cases[] = {
      {"100,000 one-byte ranges", spread, 200, data.size(), ""},
      {"one range 100,000 times", same, 206, 10, "bytes 10-19/3145728"},
      {"touching halves", "bytes=0-1572863,1572864-", 206, data.size(), "bytes 0-3145727/3145728"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply a = Call(h, "/big.bin", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.size(), c.body);
    EXPECT_EQ(a.header("Content-Range"), c.contentRange);
  }
  // The most parts still allowed cost their heads and no more.
  std::string bounded = "bytes=";
  for (std::size_t i = 0; i < kMaxRangeParts; ++i) {
    bounded += fmt::format("{}-{},", i * 40000, i * 40000 + 9999);
  }
  Reply a = Call(h, "/big.bin", {{"Range", bounded}});
  EXPECT_EQ(a.status, 206);
  EXPECT_THAT(a.header("Content-Type"), ::testing::StartsWith("multipart/byteranges; boundary="));
  EXPECT_GT(a.body.size(), kMaxRangeParts * 10000);
  EXPECT_LT(a.body.size(), kMaxRangeParts * (10000 + 200));
}

// A single range too long to be read whole into the answer is read from its
// place in the open file.
TEST_F(FileHandlerTest, LongSingleRangesComeFromTheirPlace) {
  const std::string dir = root_ + "/site";
  std::string data(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 251 % 26);
  Write(dir + "/big.bin", data);
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir, false);
  struct Case {
    std::string range;
    std::size_t start, length;
  } cases[] = {
      {"bytes=100001-1100000", 100001, 1000000},
      {"bytes=3000000-", 3000000, data.size() - 3000000},
      {"bytes=-200000", data.size() - 200000, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Reply a = Call(h, "/big.bin", {{"Range", c.range}});
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Content-Range"),
              fmt::format("bytes {}-{}/{}", c.start, c.start + c.length - 1, data.size()));
    EXPECT_TRUE(a.body == data.substr(c.start, c.length)) << a.body.size() << " bytes";
  }
}

// A folder's redirect names it relative to the request, escaped, so that no
// folder name can send the browser to another site.
TEST_F(FileHandlerTest, FolderRedirectsStayOnTheSite) {
  const std::string dir = root_ + "/build";
  struct Case {
    std::string folder;
    std::string target;
    std::string location;
  } cases[] = {
      {"content", "/builds/content", "content/"},
      {"\\\\evil.example", "/builds/%5C%5Cevil.example", "%5C%5Cevil.example/"},
      {"\\evil.example", "/builds/%5Cevil.example?x=1", "%5Cevil.example/?x=1"},
      {"a b", "/builds/a%20b", "a%20b/"},
      {"http:x", "/builds/http:x", "./http:x/"},
  };
  for (const auto& c : cases) fs::create_directories(dir + "/" + c.folder);
  HTTPHandler h = validateCaseSensitivePathAndServe("/builds", dir, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply a = Call(h, c.target);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header("Location"), c.location);
  }
}

// A request that comes while a rebuild holds the gate waits for the end of
// the rebuild and gets the finished build; past the limit it gets 503.
TEST_F(FileHandlerTest, RequestsDuringARebuildWaitForTheFinishedBuild) {
  const std::string dir = root_ + "/build";
  Write(dir + "/page.html", "old");
  auto gate = std::make_shared<RebuildGate>();
  HTTPHandler h = validateCaseSensitivePathAndServe("/builds", dir, false, {.gate = gate});
  EXPECT_EQ(Call(h, "/builds/page.html").body, "old");

  RebuildGate::Closed closed = gate->Close();
  auto waiting = std::async(std::launch::async, [&] { return Call(h, "/builds/page.html"); });
  fs::remove(dir + "/page.html");
  Write(dir + "/page.html", "new");
  closed.Open();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Reply a = waiting.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "new");

  HTTPHandler impatient = validateCaseSensitivePathAndServe(
      "/builds", dir, false, {.gate = gate, .gateLimit = std::chrono::milliseconds(20)});
  RebuildGate::Closed again = gate->Close();
  a = Call(impatient, "/builds/page.html");
  EXPECT_EQ(a.status, 503);
  again.Open();
  EXPECT_EQ(Call(impatient, "/builds/page.html").body, "new");
}

// Requests waiting for a rebuild, more of them than the server has workers,
// leave the server free to answer others; all get the finished build.
TEST_F(FileHandlerTest, RequestsWaitingForARebuildHoldNoOtherRequest) {
  Write(root_ + "/web/static/index.html", "<html>app</html>");
  Write(root_ + "/build/page.html", "old");
  // The site with its index in place of missing files, and the build behind
  // the rebuild gate, as the preview routes them.
  auto gate = std::make_shared<RebuildGate>();
  Router router;
  router.Handle("/", validateCaseSensitivePathAndServe("", root_ + "/web/static", true));
  router.Handle("/builds/", validateCaseSensitivePathAndServe("/builds", root_ + "/build", false,
                                                              {.gate = gate}));
  HTTPServer http(logHandler([&router](const Request& req, Answer& res, Connection& conn) {
    if (!router.Dispatch(req, res, conn)) res.status = 404;
  }));
  auto port = http.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  std::thread serving([&] { (void)http.Serve(); });

  std::optional<RebuildGate::Closed> closed(gate->Close());
  const int waiters = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::future<testing::RawResponse>> waiting;
  for (int i = 0; i < waiters; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return testing::Fetch(*port, "/builds/page.html"); }));
  }
  // Not timed: the waiting requests are given a moment to arrive first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    testing::RawResponse r = testing::Fetch(*port, "/");
    EXPECT_EQ(r.status, 200);
  }
  fs::remove(root_ + "/build/page.html");
  Write(root_ + "/build/page.html", "new");
  closed.reset();
  for (auto& w : waiting) {
    testing::RawResponse r = w.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "new");
  }
  http.Stop();
  serving.join();
}

// A route on a disk pool, as the assets are: lookups that stall (a listing
// held in its hook) hold none of the workers, so the other routes answer
// meanwhile; once let go every one is answered, and a file longer than what
// is read whole comes whole from the pool.
TEST_F(FileHandlerTest, LookupsOnADiskPoolHoldNoOtherRoute) {
  Write(root_ + "/web/static/index.html", "<html>app</html>");
  Write(root_ + "/assets/shelf/a.txt", "a");
  const std::string large(300 << 10, 'L');
  Write(root_ + "/assets/large.bin", large);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  int held = 0;           // guarded by mu
  auto pool = std::make_shared<DiskPool>(DiskPoolLimits{.threads = 2, .queued = 256});
  Router router;
  router.Handle("/", validateCaseSensitivePathAndServe("", root_ + "/web/static", true));
  router.Handle("/builds/assets/",
                validateCaseSensitivePathAndServe("/builds/assets", root_ + "/assets", false,
                                                  {.afterListing =
                                                       [&] {
                                                         std::unique_lock lock(mu);
                                                         ++held;
                                                         cv.wait(lock, [&] { return released; });
                                                       },
                                                   .disk = pool}));
  testing::RunningServer server([&router](const Request& req, Answer& res, Connection& conn) {
    if (!router.Dispatch(req, res, conn)) res.status = 404;
  });
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(testing::Fetch(server.port(), "/builds/assets/large.bin").body, large);

  const int stalled = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<testing::RawConn>> waiting;
  for (int i = 0; i < stalled; ++i) {
    waiting.push_back(std::make_unique<testing::RawConn>(server.port()));
    ASSERT_TRUE(waiting.back()->Send("GET /builds/assets/shelf/ HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (int tries = 0; tries < 500; ++tries) {
    {
      std::lock_guard lock(mu);
      if (held == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::Fetch(server.port(), "/").body, "<html>app</html>") << i;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(held, 2);
    released = true;
  }
  cv.notify_all();
  for (int i = 0; i < stalled; ++i) {
    std::string got;
    EXPECT_TRUE(waiting[i]->ReadUntil(got, "a.txt")) << i;
  }
  server.Stop();
}

// A file added to a kept folder is found even when the folder's
// modification time is set back to what it was (tar, rsync -t, cp -p).
TEST_F(FileHandlerTest, FileAddedUnderARestoredFolderTimeIsFound) {
  const std::string dir = root_ + "/build";
  Write(dir + "/sub/old.txt", "old");
  // Old enough for the listing to be kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  HTTPHandler h = validateCaseSensitivePathAndServe("/builds", dir, false);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Call(h, "/builds/sub/old.txt").status, 200);
  struct stat before {};
  ASSERT_EQ(::stat((dir + "/sub").c_str(), &before), 0);
  Write(dir + "/sub/new.txt", "new");
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/sub").c_str(), times, 0), 0);
  Reply a = Call(h, "/builds/sub/new.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "new");
}

// A named pipe is no file to serve, and opening it must not wait for a
// writer. Bounded: a request still open after a few seconds is released by
// opening the pipe's other end, and fails the test.
TEST_F(FileHandlerTest, NamedPipeIsMissingAtOnce) {
  const std::string dir = root_ + "/assets";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  HTTPHandler h = validateCaseSensitivePathAndServe("/builds/assets", dir, false);
  auto answer = std::async(std::launch::async, [&] { return Call(h, "/builds/assets/pipe"); });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the request waited on the pipe";
    platform::UniqueFd writer(::open((dir + "/pipe").c_str(), O_WRONLY | O_NONBLOCK));
    answer.wait();
  }
  EXPECT_EQ(answer.get().status, 404);
}

// Containment below the served folder, and the served folder itself when it
// is a repository's own: with openat2 and without (where the opened file's
// real location is compared, path separator included).
class ContainmentTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  const platform::ScopedFsFaults faults_{{.noOpenat2 = !GetParam()}};
  const platform::testing::TempDir dir_{"containmenttest"};
  const std::string root_ = dir_.path();
};

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, ContainmentTest, ::testing::Bool());

TEST_P(ContainmentTest, LinksBelowTheFolderStayInside) {
  const std::string assets = root_ + "/assets";
  Write(assets + "/logo.png", "logo");
  Write(root_ + "/assets-more/x.txt", kSecret);
  Write(root_ + "/assets2/x.txt", kSecret);
  fs::create_symlink("../assets-more/x.txt", assets + "/sibling");
  fs::create_symlink("../assets-more", assets + "/sibling-dir");
  fs::create_symlink("../assets2/x.txt", assets + "/sibling2");
  fs::create_symlink("logo.png", assets + "/same");
  Write(assets + "/pics/x.png", "x");
  fs::create_symlink("../../assets-more/x.txt", assets + "/pics/sibling");
  HTTPHandler h = validateCaseSensitivePathAndServe("/builds/assets", assets, false);
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/builds/assets/logo.png", 200, "logo"}, {"/builds/assets/same", 200, "logo"},
      {"/builds/assets/sibling", 404, ""},      {"/builds/assets/sibling-dir/x.txt", 404, ""},
      {"/builds/assets/sibling-dir/", 404, ""}, {"/builds/assets/sibling2", 404, ""},
      {"/builds/assets/pics/sibling", 404, ""}, {"/builds/assets/pics/x.png", 200, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply a = Call(h, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  Reply list = Call(h, "/builds/assets/pics/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "<pre>\n<a href=\"x.png\">x.png</a>\n</pre>\n");
}

// A repository's own folder that is a link: served when it leads to a folder
// inside the repository, missing (with a warning) when it leads outside;
// a folder given as it is (an -assets folder) is served wherever it leads.
TEST_P(ContainmentTest, TopFolderLinkedOutsideIsMissing) {
  LogCapture log;
  const std::string repo = root_ + "/repo";
  Write(repo + "/static/img/logo.png", "logo");
  Write(root_ + "/elsewhere/" + kSecret + ".txt", kSecret);
  fs::create_directories(repo);
  struct Case {
    std::string name;
    std::string target;  // of the link
    bool contained;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"assets", "static/img", true, "logo.png", 200, "logo"},
      {"assets-abs", repo + "/static/img", true, "logo.png", 200, "logo"},
      {"assets-root", "/", true, "etc/passwd", 404, ""},
      {"assets-out", "../elsewhere", true, std::string(kSecret) + ".txt", 404, ""},
      {"assets-sibling", "../repo-more", true, "x.txt", 404, ""},
      {"assets-given", "../elsewhere", false, std::string(kSecret) + ".txt", 200, kSecret},
  };
  Write(root_ + "/repo-more/x.txt", kSecret);
  for (const auto& c : cases) fs::create_directory_symlink(c.target, repo + "/" + c.name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPHandler h = validateCaseSensitivePathAndServe("/builds/assets", repo + "/" + c.name, false,
                                                      {.containedInParent = c.contained});
    Reply a = Call(h, "/builds/assets/" + c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    const bool warned =
        log.Has("WRN Folder [" + repo + "/" + c.name + "] is a symbolic link leading outside [" +
                repo + "], so it is treated as missing.");
    EXPECT_EQ(warned, c.status == 404) << ::testing::PrintToString(log.Lines());
  }
}

// The served folder is opened for each lookup: one replaced by a link to a
// place outside is missing from the next request on.
TEST_P(ContainmentTest, TopFolderReplacedByALinkIsMissingAtOnce) {
  const std::string repo = root_ + "/repo";
  Write(repo + "/assets/logo.png", "logo");
  Write(root_ + "/elsewhere/logo.png", kSecret);
  HTTPHandler h = validateCaseSensitivePathAndServe("/builds/assets", repo + "/assets", false,
                                                    {.containedInParent = true});
  EXPECT_EQ(Call(h, "/builds/assets/logo.png").body, "logo");
  fs::rename(repo + "/assets", repo + "/assets.old");
  fs::create_directory_symlink("../elsewhere", repo + "/assets");
  EXPECT_EQ(Call(h, "/builds/assets/logo.png").status, 404);
  fs::remove(repo + "/assets");
  fs::rename(repo + "/assets.old", repo + "/assets");
  EXPECT_EQ(Call(h, "/builds/assets/logo.png").body, "logo");
}

TEST(PathWithinTest, Table) {
  struct Case {
    std::string dir, path;
    bool within;
  } cases[] = {
      {"/a/assets", "/a/assets", true},
      {"/a/assets", "/a/assets/x", true},
      {"/a/assets", "/a/assets-more/x", false},
      {"/a/assets", "/a/assetsx", false},
      {"/a/assets", "/a", false},
      {"/", "/etc", true},
      {"", "/etc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::PathWithin(c.dir, c.path), c.within) << c.dir << " " << c.path;
  }
}

// Sets a path's modification time to `t`.
void SetModTimeTo(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The edge of the rule: a time in the second before the current one is a
// validator, the first instant of the current second is not, whatever the
// fraction of the current second (beyond the file system's clock lag).
TEST_F(FileHandlerTest, LastModifiedAtTheEdgeOfTheCurrentSecond) {
  using Clock = platform::Clock;
  const std::string dir = root_ + "/site";
  Write(dir + "/before.txt", "before");
  Write(dir + "/current.txt", "current");
  HTTPHandler h = validateCaseSensitivePathAndServe("", dir, false);
  const Clock::time_point second =
      std::chrono::floor<std::chrono::seconds>(platform::TheClock().Now()) - std::chrono::hours(1);
  SetModTimeTo(dir + "/before.txt", second - std::chrono::nanoseconds(1));
  SetModTimeTo(dir + "/current.txt", second);
  platform::FakeClock clock(second);
  platform::ScopedClock use(clock);
  for (int ms : {100, 500, 999}) {
    clock.Set(second + std::chrono::milliseconds(ms));
    EXPECT_NE(Call(h, "/before.txt").header("Last-Modified"), "") << ms << " ms into the second";
    EXPECT_EQ(Call(h, "/current.txt").header("Last-Modified"), "") << ms << " ms into the second";
  }
  // Once the second has passed (and the lag with it), it is a validator.
  clock.Set(second + std::chrono::seconds(1) + std::chrono::milliseconds(100));
  EXPECT_NE(Call(h, "/current.txt").header("Last-Modified"), "");
}

// A file small enough to be read whole into the answer that changes while
// it is read goes out without a validator, never with the date of other
// bytes. Each version of the file has its own past second, so an answer's
// Last-Modified names the version that its body must be.
TEST_F(FileHandlerTest, SmallFileChangedWhileReadHasNoDateOfOtherBytes) {
  using Clock = platform::Clock;
  constexpr std::size_t kSize = 64 << 10;  // the longest body read whole
  const std::string path = root_ + "/site/small.txt";
  auto version = [](int k) { return std::string(kSize, static_cast<char>('a' + k % 26)); };
  Write(path, version(0));
  const Clock::time_point base =
      std::chrono::floor<std::chrono::seconds>(platform::TheClock().Now()) - std::chrono::hours(1);
  SetModTimeTo(path, base);
  HTTPHandler h = validateCaseSensitivePathAndServe("", root_ + "/site", false);

  std::atomic<bool> done{false};
  std::atomic<int> versions{1};
  std::thread writer([&] {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    for (int k = 1; fd.valid() && !done.load(); ++k) {
      const std::string data = version(k);
      if (::pwrite(fd.get(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
        break;
      }
      const auto t = base - std::chrono::seconds(k);
      const timespec times[2] = {{Clock::ToTimeT(t), 0}, {Clock::ToTimeT(t), 0}};
      if (::futimens(fd.get(), times) != 0) break;
      versions.store(k + 1);
      // The version stays a moment, so that reads begin on it.
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
           std::chrono::steady_clock::now() < until;) {
      }
    }
  });
  int dated = 0;
  for (int i = 0; i < 3000; ++i) {
    Reply a = Call(h, "/small.txt");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.body.size(), kSize);
    const std::string lm = a.header("Last-Modified");
    if (lm.empty()) continue;
    auto date = parseHTTPDate(lm);
    ASSERT_TRUE(date.has_value()) << lm;
    const int k =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(base - *date).count());
    ++dated;
    if (a.body != version(k)) {
      ADD_FAILURE() << "an answer dated as version " << k << " holds other bytes";
      break;
    }
  }
  done.store(true);
  writer.join();
  EXPECT_GT(versions.load(), 1);
  EXPECT_GT(dated, 0);
}

// A listing is dated only when its folder stayed as it was while it was
// read: a later conditional request must not keep a listing that is stale.
TEST_F(FileHandlerTest, AFolderChangedWhileListedIsSentWithoutADate) {
  using Clock = std::chrono::system_clock;
  const std::string dir = root_ + "/site/folder";
  const Clock::time_point old =
      std::chrono::floor<std::chrono::seconds>(Clock::now()) - std::chrono::hours(1);
  const struct {
    std::string name;
    std::function<void()> change;
    bool dated;
  } kCases[] = {
      {"unchanged", [] {}, true},
      {"a file added", [&] { Write(dir + "/added.txt", "added"); }, false},
      {"a file removed", [&] { fs::remove(dir + "/b.txt"); }, false},
      {"a file renamed", [&] { fs::rename(dir + "/a.txt", dir + "/c.txt"); }, false},
      // As tar and rsync -t leave it, within the same second.
      {"a file added, the folder's time set back",
       [&] {
         Write(dir + "/added.txt", "added");
         SetModTimeTo(dir, old + std::chrono::nanoseconds(1));
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    Write(dir + "/a.txt", "a");
    Write(dir + "/b.txt", "b");
    SetModTimeTo(dir, old);
    HTTPHandler h =
        validateCaseSensitivePathAndServe("", root_ + "/site", false, {.afterListing = c.change});
    Reply a = Call(h, "/folder/");
    ASSERT_EQ(a.status, 200);
    EXPECT_THAT(a.body, ::testing::HasSubstr("a.txt"));
    EXPECT_EQ(!a.header("Last-Modified").empty(), c.dated) << a.header("Last-Modified");
  }
}

}  // namespace
}  // namespace previews
