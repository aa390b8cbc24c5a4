#include "previews/httpserver/http_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "platform/log_backlog.h"
#include "platform/queue.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/pipe.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"
#include "previews/httpserver/http_server_testing.h"
#include "previews/local_host.h"
#include "previews/preview_server.h"
#include "previews/preview_server_testing.h"
#include "previews/reload/broker.h"
#include "previews/serving/file_handler.h"
#include "previews/serving/rebuild_gate.h"
#include "previews/serving/router.h"
#include "previews/serving/serving_testing.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using ::testing::HasSubstr;
using platform::testing::LogCapture;
using platform::testing::TempDir;
using testing::Write;
using ::testing::Not;
using testing::RawResponse;

constexpr char kSecret[] = "SECRET-OUTSIDE-THE-FOLDERS";

// A site folder, a build folder and an assets folder under one root, with
// secrets beside them that must never be served.
class RoutesTest : public testing::ServingTest {
 protected:
  RoutesTest() : ServingTest("routestest") {}
  void Populate() override {
    web_ = root_ + "/web";
    site_ = web_ + "/static";
    build_ = root_ + "/build";
    assets_ = root_ + "/assets";
    Write(root_ + "/secret.txt", kSecret);
    Write(web_ + "/secret.txt", kSecret);
    Write(site_ + "/index.html", "<html>app</html>");
    Write(site_ + "/settings.json", "{}");
    Write(build_ + "/manifest.json", R"({"nav":[]})");
    Write(build_ + "/metadata.json", "{}");
    Write(build_ + "/content/page.html", "<p>page</p>");
    Write(build_ + "/content/c++.md", "plus plus");
    Write(build_ + "/content/a b.md", "blank");
    Write(build_ + "/content/[x].json", "[1]");
    Write(build_ + "/content/star*.txt", "star");
    Write(build_ + "/content/a?b.txt", "question");
    Write(build_ + "/content/<i>.txt", "markup");
    Write(build_ + "/content/data.bin", std::string("\x00\x01\x02\x03", 4));
    Write(build_ + "/content/notes", "plain words");
    Write(build_ + "/content/sub/index.html", "<p>sub index</p>");
    Write(build_ + "/content/sub/other.css", "body{}");
    Write(build_ + "/assets/hidden.txt", kSecret);
    fs::create_directories(build_ + "/content/empty");
    Write(assets_ + "/logo.png", "\x89PNG\r\n\x1a\nlogo");
    // Dated in a past second, so that their times are sent as validators.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::seconds(10));
    }

    server_ = std::make_unique<PreviewServer>();
    broker_ = server_->configureServer(build_, web_, assets_);
    auto port = server_->startHTTPServerOn("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  void TearDown() override { server_.reset(); }

  RawResponse Get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return Fetch(port_, target, headers);
  }

  std::string web_, site_, build_, assets_;
  std::unique_ptr<PreviewServer> server_;
  std::shared_ptr<Broker> broker_;
  int port_ = 0;
};

TEST_F(RoutesTest, RootFallsBackToTheAppIndex) {
  RawResponse r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>app</html>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(log_.Has("DBG Path not found, redirecting to index.html: [" + site_ + "]"));
  EXPECT_TRUE(log_.Has("TRC Received Request: GET /"));
}

TEST_F(RoutesTest, WrongCaseFallsBackUnderRootAndFailsUnderBuilds) {
  RawResponse r = Get("/Index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>app</html>");

  r = Get("/builds/Manifest.json");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(
      log_.Has("ERR Missing file at path. If using Windows, is filename case incorrect?: [" +
               build_ + "/Manifest.json]"));
  r = Get("/builds/Content/page.html");
  EXPECT_EQ(r.status, 404);
  // The build folder itself is not among its entries.
  r = Get("/builds/");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(log_.Has(
      "ERR Missing file at path. If using Windows, is filename case incorrect?: [" + build_ + "]"));
  // /builds alone answers at once, without a line.
  const int before = log_.Count("ERR Missing file");
  EXPECT_EQ(Get("/builds").status, 404);
  EXPECT_EQ(log_.Count("ERR Missing file"), before);
}

TEST_F(RoutesTest, TableOfRoutes) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"/settings.json", 200, "{}", "application/json"},
      {"/builds/manifest.json", 200, R"({"nav":[]})", "application/json"},
      {"/builds/content/page.html?x=1", 200, "<p>page</p>", "text/html; charset=utf-8"},
      {"/builds/content/page.html?x=1/../../secret.txt", 200, "<p>page</p>", ""},
      {"/builds/assets/logo.png", 200, "\x89PNG\r\n\x1a\nlogo", "image/png"},
      {"/builds/assets/hidden.txt", 404, "", ""},
      {"/builds/%61ssets/hidden.txt", 404, "", ""},
      {"/builds", 404, "", ""},
      {"/builds/", 404, "", ""},
      {"/builds/assets/", 404, "", ""},
      // Plus signs stay plus signs; blanks come percent-encoded.
      {"/builds/content/c++.md", 200, "plus plus", "text/markdown; charset=utf-8"},
      {"/builds/content/c%2B%2B.md", 200, "plus plus", ""},
      {"/builds/content/a%20b.md", 200, "blank", ""},
      {"/builds/content/a+b.md", 404, "", ""},
      // Names with glob characters are found like any other.
      {"/builds/content/[x].json", 200, "[1]", ""},
      {"/builds/content/%5Bx%5D.json", 200, "[1]", ""},
      {"/builds/content/star*.txt", 200, "star", ""},
      {"/builds/content/star%2A.txt", 200, "star", ""},
      {"/builds/content/st*.txt", 404, "", ""},
      // A question mark, even encoded, ends the path.
      {"/builds/content/a%3Fb.txt", 404, "", ""},
      {"/builds/content/data.bin", 200, std::string("\x00\x01\x02\x03", 4),
       "application/octet-stream"},
      {"/builds/content/notes", 200, "plain words", "text/plain; charset=utf-8"},
      {"/builds/content/sub/other.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/builds/content//page.html", 404, "", ""},
      {"/builds/content/./page.html", 404, "", ""},
      {"/builds/content/page.html/", 404, "", ""},
      {"/file-change-stream/x", 200, "<html>app</html>", ""},
      {"/nowhere/deep", 200, "<html>app</html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.header("content-type"), c.contentType);
    }
  }
}

TEST_F(RoutesTest, MalformedEscapeIsLoggedAndFallsBack) {
  RawResponse r = Get("/builds/%");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(
      log_.Has("ERR Error encountered when decoding path [%] error=\"invalid URL escape "
               "\\\"%\\\"\""))
      << ::testing::PrintToString(log_.Lines());
  r = Get("/%zz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>app</html>");
  EXPECT_TRUE(log_.Has("DBG Path not found, redirecting to index.html: [" + site_ + "]"));
}

TEST_F(RoutesTest, SubtreeRootWithoutSlashRedirects) {
  RawResponse r = Get("/builds/assets?v=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/builds/assets/?v=1");
  // /builds is a route of its own.
  EXPECT_EQ(Get("/builds").status, 404);
}

TEST_F(RoutesTest, IndexHtmlRedirectsToItsFolder) {
  RawResponse r = Get("/index.html");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "./");
  r = Get("/builds/content/sub/index.html?v=2");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "./?v=2");
}

TEST_F(RoutesTest, FoldersRedirectThenServeIndexOrListing) {
  RawResponse r = Get("/builds/content");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "content/");
  r = Get("/builds/content/sub");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "sub/");

  r = Get("/builds/content/sub/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>sub index</p>");

  r = Get("/builds/content/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body,
            "<pre>\n"
            "<a href=\"%3Ci%3E.txt\">&lt;i&gt;.txt</a>\n"
            "<a href=\"%5Bx%5D.json\">[x].json</a>\n"
            "<a href=\"a%20b.md\">a b.md</a>\n"
            "<a href=\"a%3Fb.txt\">a?b.txt</a>\n"
            "<a href=\"c++.md\">c++.md</a>\n"
            "<a href=\"data.bin\">data.bin</a>\n"
            "<a href=\"empty/\">empty/</a>\n"
            "<a href=\"notes\">notes</a>\n"
            "<a href=\"page.html\">page.html</a>\n"
            "<a href=\"star%2A.txt\">star*.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
  EXPECT_FALSE(r.header("last-modified").empty());
}

TEST_F(RoutesTest, ConditionalRequests) {
  RawResponse first = Get("/builds/content/page.html");
  const std::string lastModified = first.header("last-modified");
  ASSERT_FALSE(lastModified.empty());
  EXPECT_EQ(first.header("accept-ranges"), "bytes");

  RawResponse r = Get("/builds/content/page.html", {"If-Modified-Since: " + lastModified});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  r = Get("/builds/content/page.html", {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>page</p>");
  r = Get("/builds/content/page.html", {"If-Modified-Since: not a date"});
  EXPECT_EQ(r.status, 200);
  r = Get("/builds/content/page.html", {"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(r.status, 412);
  r = Get("/builds/content/page.html", {"If-Unmodified-Since: " + lastModified});
  EXPECT_EQ(r.status, 200);
  r = Get("/builds/content/page.html", {"If-None-Match: *"});
  EXPECT_EQ(r.status, 304);
  r = Get("/builds/content/",
          {"If-Modified-Since: " + Get("/builds/content/").header("last-modified")});
  EXPECT_EQ(r.status, 304);
}

TEST_F(RoutesTest, RangeRequests) {
  const std::string target = "/builds/content/page.html";  // "<p>page</p>", 11 bytes
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-2", 206, "<p>", "bytes 0-2/11"},
      {"bytes=3-", 206, "page</p>", "bytes 3-10/11"},
      {"bytes=-4", 206, "</p>", "bytes 7-10/11"},
      {"bytes=3-100", 206, "page</p>", "bytes 3-10/11"},
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */11"},
      {"bytes=11-", 416, "invalid range: failed to overlap\n", "bytes */11"},
      {"bytes=-20", 206, "<p>page</p>", "bytes 0-10/11"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */11"},
      {"bytes=-0,20-", 416, "invalid range: failed to overlap\n", "bytes */11"},
      {"bytes=-0,-3", 206, "/p>", "bytes 8-10/11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    RawResponse r = Get(target, {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
  }

  RawResponse multi = Get(target, {"Range: bytes=0-1,3-6"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_THAT(multi.header("content-type"),
              ::testing::StartsWith("multipart/byteranges; boundary="));
  EXPECT_THAT(multi.body, HasSubstr("Content-Range: bytes 0-1/11\r\nContent-Type: text/html; "
                                    "charset=utf-8\r\n\r\n<p\r\n"));
  EXPECT_THAT(multi.body, HasSubstr("Content-Range: bytes 3-6/11\r\n"));

  const std::string lastModified = Get(target).header("last-modified");
  RawResponse r = Get(target, {"Range: bytes=0-2", "If-Range: " + lastModified});
  EXPECT_EQ(r.status, 206);
  r = Get(target, {"Range: bytes=0-2", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>page</p>");
  r = Get(target, {"Range: bytes=0-2", "If-Range: Fri, 01 Jan 2100 00:00:00 GMT"});
  EXPECT_EQ(r.status, 200);
}

TEST_F(RoutesTest, HeadSendsHeadersOnly) {
  RawResponse r = Fetch(port_, "/builds/content/page.html", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "11");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "");
}

TEST_F(RoutesTest, LargeFilesAreStreamed) {
  std::string big(3 << 20, 'x');
  big[12345] = 'y';
  Write(build_ + "/content/big.txt", big);
  RawResponse r = Get("/builds/content/big.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
  r = Get("/builds/content/big.txt", {"Range: bytes=12340-12349"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "xxxxxyxxxx");

  // Several ranges of a large file arrive whole, in a body whose length is
  // announced beforehand.
  r = Get("/builds/content/big.txt", {"Range: bytes=12344-12345,1000000-2999999"});
  EXPECT_EQ(r.status, 206);
  const std::string type = r.header("content-type");
  ASSERT_THAT(type, ::testing::StartsWith("multipart/byteranges; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string want =
      "--" + boundary +
      "\r\nContent-Range: bytes 12344-12345/3145728\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nxy\r\n--" +
      boundary +
      "\r\nContent-Range: bytes 1000000-2999999/3145728\r\nContent-Type: "
      "text/plain; charset=utf-8\r\n\r\n" +
      std::string(2000000, 'x') + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes";
  EXPECT_EQ(r.header("content-length"), std::to_string(want.size()));
  RawResponse head =
      Fetch(port_, "/builds/content/big.txt", {"Range: bytes=12344-12345,1000000-2999999"}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), std::to_string(want.size()));
  EXPECT_EQ(head.body, "");
}

// Requests that try to leave the three folders. None may show a secret or a
// system file; most get the app's index, a 404 or a 400.
TEST_F(RoutesTest, TraversalAttemptsNeverLeaveTheFolders) {
  const std::string many(60, 'a');
  std::string deep = "/builds/";
  for (int i = 0; i < 40; ++i) deep += "..%2f";
  std::string overlong = "/builds/";
  while (overlong.size() < 9000) overlong += "a/";
  const std::vector<std::string> attempts = {
      "/../secret.txt",
      "/../../../../etc/passwd",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/.%2e/secret.txt",
      "/%252e%252e/secret.txt",
      "/%252e%252e%252fsecret.txt",
      "/..\\secret.txt",
      "/..%5csecret.txt",
      "/%2e%2e%5csecret.txt",
      "/builds/../secret.txt",
      "/builds/..%2fsecret.txt",
      "/builds/..%2f..%2fsecret.txt",
      "/builds/%2e%2e/%2e%2e/secret.txt",
      "/builds/..\\..\\secret.txt",
      "/builds/assets/../../secret.txt",
      "/builds/assets/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/builds/assets/..%255c..%255csecret.txt",
      "/builds/assets/../assets/hidden.txt",
      "/builds/assets/..%2fassets%2fhidden.txt",
      "//etc/passwd",
      "/builds//etc/passwd",
      "/builds/%2Fetc%2Fpasswd",
      "/builds/assets/%2fetc/passwd",
      "/builds/assets//" + root_ + "/secret.txt",
      "/%2F" + root_.substr(1) + "/secret.txt",
      "/builds/" + root_ + "/secret.txt",
      "/%00../secret.txt",
      "/builds/..%00/secret.txt",
      "/builds/content/page.html%00/../../../secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/builds/%c0%ae%c0%ae%c0%afsecret.txt",
      "/builds/....//secret.txt",
      "/builds/..;/secret.txt",
      "/builds/content/sub/..%2f..%2f..%2f..%2fsecret.txt",
      "/%3f/../../secret.txt",
      "/builds/%3f/../../secret.txt",
      "/builds/content/../../secret.txt?x",
      "/../secret.txt/",
      "/builds/../",
      "/builds/..",
      deep + "secret.txt",
      "/" + many + "/../../secret.txt",
      overlong,
      "http://127.0.0.1/../secret.txt",
      "*",
  };
  ASSERT_GE(attempts.size(), 30u);
  for (const auto& target : attempts) {
    SCOPED_TRACE(target);
    RawResponse r = Get(target);
    EXPECT_NE(r.status, 0) << "no answer";
    EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
    EXPECT_THAT(r.body, Not(HasSubstr("root:")));
    EXPECT_TRUE(r.status == 200 || r.status == 301 || r.status == 400 || r.status == 404 ||
                r.status == 414)
        << r.status;
    if (r.status == 200) {
      EXPECT_EQ(r.body, "<html>app</html>");
    }
  }
  // A ".." element is refused by the file serving, the fallback included.
  EXPECT_EQ(Get("/../secret.txt").status, 400);
  EXPECT_EQ(Get("/../secret.txt").body, "invalid URL path\n");
  EXPECT_EQ(Get("/..\\secret.txt").status, 400);
  EXPECT_EQ(Get("/.%2e").status, 400);
}

// Folder listings are kept once a folder has settled; what changes after
// that is seen by the very next request, exact names still rule.
TEST_F(RoutesTest, KeptListingsFollowChanges) {
  // Old enough for the listings to be kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string page = "/builds/content/sub/other.css";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(page).status, 200);
  EXPECT_EQ(Get("/builds/content/sub/Other.css").status, 404);

  Write(build_ + "/content/sub/new.css", "new");
  EXPECT_EQ(Get("/builds/content/sub/new.css").body, "new");
  fs::remove(build_ + "/content/sub/other.css");
  EXPECT_EQ(Get(page).status, 404);
  fs::rename(build_ + "/content/sub/new.css", build_ + "/content/sub/New.css");
  EXPECT_EQ(Get("/builds/content/sub/new.css").status, 404);
  EXPECT_EQ(Get("/builds/content/sub/New.css").body, "new");
  // A folder replaced by another of the same name.
  fs::rename(build_ + "/content", build_ + "/old-content");
  Write(build_ + "/content/sub/other.css", "again");
  EXPECT_EQ(Get(page).body, "again");
  EXPECT_EQ(Get("/builds/content/page.html").status, 404);
  // A folder replaced by a link to one outside.
  fs::rename(build_ + "/content", build_ + "/content2");
  fs::create_directory_symlink(root_ + "/web", build_ + "/content");
  EXPECT_EQ(Get("/builds/content/secret.txt").status, 404);

  // A served folder replaced as a whole is served afresh after a moment.
  EXPECT_EQ(Get("/builds/assets/logo.png").status, 200);
  fs::rename(assets_, assets_ + "-old");
  Write(assets_ + "/logo.png", "new logo");
  std::string body;
  for (int i = 0; i < 100 && body != "new logo"; ++i) {
    body = Get("/builds/assets/logo.png").body;
    if (body != "new logo") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(body, "new logo");
}

// Links that lead out of a served folder are missing files and never appear
// in a listing; links that stay inside are served. The assets folder here is
// itself a link to a folder elsewhere, so containment holds against the
// folder's real location.
class LinksTest : public ::testing::TestWithParam<bool> {
 protected:
  const platform::ScopedFsFaults faults_{{.noOpenat2 = !GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, LinksTest, ::testing::Bool());

TEST_P(LinksTest, LinksLeadingOutsideAreMissing) {
  LogCapture log;
  const TempDir tmp("linkstest");
  const std::string& root = tmp.path();
  const std::string real = root + "/real-assets", outside = root + "/outside";
  Write(root + "/secret.txt", kSecret);
  Write(outside + "/" + kSecret + ".txt", kSecret);
  fs::create_symlink("../" + std::string(kSecret) + ".txt", outside + "/back");
  Write(real + "/logo.png", "logo");
  Write(real + "/images/x.png", "x");
  Write(root + "/web/static/index.html", "<html>app</html>");
  fs::create_directories(root + "/build");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"passwd", "/etc/passwd"}, {"secret", "../secret.txt"}, {"abs-secret", root + "/secret.txt"},
      {"rootdir", "/"},          {"outdir", "../outside"},    {"abs-inside", real + "/logo.png"},
      {"same", "logo.png"},      {"pics", "images"},          {"images/up", "../../secret.txt"},
      {"images/self", "x.png"},  {"images/loop", "loop"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, real + "/" + name);
  mkfifo((real + "/pipe").c_str(), 0600);
  fs::create_directory_symlink(real, root + "/assets");

  PreviewServer server;
  server.configureServer(root + "/build", root + "/web", root + "/assets");
  const int port = *server.startHTTPServerOn("127.0.0.1", 0);

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/builds/assets/logo.png", 200, "logo"},
      {"/builds/assets/same", 200, "logo"},
      {"/builds/assets/pics/x.png", 200, "x"},
      {"/builds/assets/images/self", 200, "x"},
      {"/builds/assets/passwd", 404, ""},
      {"/builds/assets/secret", 404, ""},
      {"/builds/assets/abs-secret", 404, ""},
      {"/builds/assets/rootdir/", 404, ""},
      {"/builds/assets/rootdir/etc/passwd", 404, ""},
      {"/builds/assets/outdir/", 404, ""},
      {"/builds/assets/outdir/" + std::string(kSecret) + ".txt", 404, ""},
      {"/builds/assets/outdir/back", 404, ""},
      {"/builds/assets/images/up", 404, ""},
      {"/builds/assets/pics/up", 404, ""},
      {"/builds/assets/images/loop", 404, ""},
      // With openat2, absolute links are refused even when they point
      // inside; the check of the real location lets them pass.
      {"/builds/assets/abs-inside", GetParam() ? 404 : 200, GetParam() ? "" : "logo"},
      // A named pipe is not a file to serve (and must not hang the request).
      {"/builds/assets/pipe", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = Fetch(port, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A worker still waiting to open the pipe is let go, so that the test
  // ends rather than hangs.
  const platform::UniqueFd writer(::open((real + "/pipe").c_str(), O_WRONLY | O_NONBLOCK));
  RawResponse list = Fetch(port, "/builds/assets/images/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "<pre>\n<a href=\"self\">self</a>\n<a href=\"x.png\">x.png</a>\n</pre>\n");
  list = Fetch(port, "/builds/assets/pics/");
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, Not(HasSubstr("up")));
  EXPECT_TRUE(log.Has("ERR Missing file at path. If using Windows, is filename case incorrect?: [" +
                      root + "/assets/passwd]"));
  server.stopServing();
}

// Whether resident memory tells what the code keeps: a sanitizer holds freed
// memory back (ASan's quarantine) or shadows every byte.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// The resident memory of this process, in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends `req` and reads until the server closes; "" when the server reset
// the connection instead of closing it.
std::string SendAndReadToClose(int port, const std::string& req) {
  testing::RawConn c(port);
  if (!c.Send(req)) return "";
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n == 0) return got;
    if (n < 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::size_t CountAnswers(const std::string& got) {
  std::size_t n = 0;
  for (auto at = got.find("HTTP/1.1 "); at != got.npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

// Request heads of any line length are read up to a whole of 1 MiB (the
// cookies of every local development server reach a localhost page); past
// that the answer says which part was too long, and the connection closes.
TEST_F(RoutesTest, LongHeadsUpToTheLimitAreServed) {
  const std::string get = "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  std::string nineCookies = "Cookie: ";
  for (int i = 0; i < 9; ++i) nineCookies += fmt::format("c{}={}; ", i, std::string(1000, 'v'));
  std::string manyLines;
  for (int i = 0; i < 1000; ++i)
    manyLines += fmt::format("X-Line-{}: {}\r\n", i, std::string(1000, 'l'));
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"a 9 KB cookie line", get + nineCookies + "\r\n\r\n", 200, "{}"},
      {"a 1,000 KB head of many lines", get + manyLines + "\r\n", 200, "{}"},
      {"a 1,020 KB cookie line", get + "Cookie: c=" + std::string(1020 << 10, 'c') + "\r\n\r\n",
       200, "{}"},
      {"a 1.1 MiB cookie line", get + "Cookie: c=" + std::string(1100 << 10, 'c') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large\n"},
      {"a 1.1 MiB request target",
       "GET /" + std::string(1100 << 10, 't') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414,
       "414 URI Too Long\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = testing::ParseResponse(SendAndReadToClose(port_, c.request));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) EXPECT_EQ(r.header("connection"), "close");
  }
}

// A head past the limit is refused as soon as the limit is reached, without
// waiting for its end, and what it took is given back.
TEST_F(RoutesTest, HeadsPastTheLimitCostNoLastingMemory) {
  const std::string tooLong = "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nCookie: c=" +
                              std::string(1100 << 10, 'c') + "\r\n\r\n";
  // Once per worker first, so that every worker's memory is in use.
  for (unsigned i = 0; i < 2 * std::max(2u, std::thread::hardware_concurrency()); ++i) {
    ASSERT_EQ(testing::ParseResponse(SendAndReadToClose(port_, tooLong)).status, 431);
  }
  const long before = ResidentKiB();
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(testing::ParseResponse(SendAndReadToClose(port_, tooLong)).status, 431) << i;
  }
  if (kMemoryIsMeasurable) EXPECT_LT(ResidentKiB() - before, 8 << 10);

  // A request line that never ends: the answer comes while the client is
  // still sending, long before the 64 MiB it would send.
  testing::RawConn endless(port_);
  ASSERT_TRUE(endless.Send("GET /"));
  std::atomic<bool> answered{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const std::string piece(1 << 20, 'e');
    while (!answered && sent < 64 && endless.Send(piece)) ++sent;
  });
  std::string got;
  EXPECT_TRUE(endless.ReadUntil(got, "\r\n\r\n"));
  answered = true;
  EXPECT_LT(sent.load(), 64);
  sender.join();
  EXPECT_EQ(testing::ParseResponse(got).status, 414);
  if (kMemoryIsMeasurable) EXPECT_LT(ResidentKiB() - before, 8 << 10);
}

// The heads being read on all connections together are capped: with the
// cap taken by long heads that never end, the next long head gets 431 while
// it is still being sent, and once they are gone a long head is served.
TEST_F(RoutesTest, HeadsOfAllConnectionsTogetherAreCapped) {
  const std::string start = "GET /builds/content/page.html HTTP/1.1\r\nHost: localhost\r\n";
  const std::string longField = "X-Long: " + std::string(1000 << 10, 'l');  // within one head's limit
  // 1 MiB each past the first 16 KiB: 64 of them take the 64 MiB.
  std::vector<std::unique_ptr<testing::RawConn>> held;
  for (int i = 0; i < 66; ++i) {
    held.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(held.back()->Send(start + longField)) << i;
  }
  // The server reads the heads as it gets to them, so the refusals are
  // awaited (bounded) rather than expected after a fixed pause. Heads fill
  // side by side, so a refused one may have held blocks that a later one
  // then takes: at least two are refused, and the rest all wait.
  std::vector<bool> answered(held.size());
  int refused = 0;
  auto takeAnswer = [&](std::size_t i, std::chrono::milliseconds wait) {
    std::string got;
    if (answered[i] || (held[i]->ReadSome(got, wait) && got.empty())) return false;
    got += held[i]->ReadAll();
    EXPECT_EQ(testing::ParseResponse(got).status, 431);
    answered[i] = true;
    ++refused;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (refused < 2 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < held.size(); ++i) takeAnswer(i, std::chrono::milliseconds(5));
  }
  EXPECT_GE(refused, 2);
  int waiting = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    waiting += !answered[i] && !takeAnswer(i, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(refused + waiting, 66);
  EXPECT_GE(waiting, 32);
  held.clear();
  const std::string whole = start + longField + "\r\nConnection: close\r\n\r\n";
  RawResponse r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {  // the server sees the closes soon
    r = testing::ParseResponse(SendAndReadToClose(port_, whole));
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>page</p>");
}

// A request's body is read (and dropped) before the answer, so that neither
// a later request nor the close can be spoilt by it.
TEST_F(RoutesTest, RequestBodiesAreReadBeforeTheAnswer) {
  std::string big(5 << 20, 'b');
  big[4 << 20] = 'B';
  Write(build_ + "/content/big.bin", big);
  const std::string post = "POST /builds/content/big.bin HTTP/1.1\r\nHost: localhost\r\n";
  {
    // The whole file, then the server's close; no reset cuts the answer.
    const std::string got =
        SendAndReadToClose(port_, post + "Connection: close\r\nContent-Length: 204800\r\n\r\n" +
                                      std::string(200 << 10, 'p'));
    RawResponse r = testing::ParseResponse(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big) << r.body.size() << " bytes";
  }
  {
    // A body that is itself a request is not answered as one.
    const std::string inner = "GET /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n\r\n";
    testing::RawConn c(port_);
    ASSERT_TRUE(
        c.Send("POST /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
               std::to_string(inner.size()) + "\r\n\r\n" + inner));
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_EQ(CountAnswers(c.ReadAll()), 1u);
  }
  {
    // Chunked, then a second request on the same connection.
    testing::RawConn c(port_);
    ASSERT_TRUE(
        c.Send("POST /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n"
               "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
               "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    const std::string got = c.ReadAll();
    EXPECT_EQ(CountAnswers(got), 2u);
    EXPECT_THAT(got, ::testing::EndsWith("{}"));
  }
  {
    // A client that waits to be asked for its body is asked.
    testing::RawConn c(port_);
    ASSERT_TRUE(c.Send(post + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(c.ReadUntil(got, "HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(c.Send("abc"));
    EXPECT_TRUE(c.ReadUntil(got, "HTTP/1.1 200"));
  }
  {
    // A body past what is read: the whole answer, then the close, while the
    // client is still sending.
    const std::size_t bodySize = 8 << 20;
    testing::RawConn c(port_);
    ASSERT_TRUE(c.Send(post + "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n"));
    std::thread sender([&] {
      const std::string piece(1 << 16, 'p');
      for (std::size_t sent = 0; sent < bodySize && c.Send(piece);) sent += piece.size();
    });
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    sender.join();
    RawResponse r = testing::ParseResponse(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(r.body == big) << r.body.size() << " bytes";
  }
  {
    // The same for a chunked body that does not say its length.
    testing::RawConn c(port_);
    ASSERT_TRUE(c.Send(post + "Transfer-Encoding: chunked\r\n\r\n"));
    std::atomic<bool> answered{false};
    std::thread sender([&] {
      const std::string chunk = "10000\r\n" + std::string(1 << 16, 'p') + "\r\n";
      for (int i = 0; i < 128 && !answered && c.Send(chunk); ++i) {
      }
    });
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    answered = true;
    sender.join();
    RawResponse r = testing::ParseResponse(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(r.body == big) << r.body.size() << " bytes";
  }
}

// Requests a proxy or another server could read differently are refused,
// and their connection closed, before anything after them is read.
TEST_F(RoutesTest, AmbiguousRequestsAreRefused) {
  const std::string next = "GET /settings.json HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
  } cases[] = {
      {"a blank before the colon",
       "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nContent-Length : 5\r\n\r\n"},
      {"a tab before the colon", "GET /settings.json HTTP/1.1\r\nHost\t: localhost\r\n\r\n"},
      {"a folded line", "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n b\r\n\r\n"},
      {"a folded line with a tab",
       "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n\tb\r\n\r\n"},
      {"two Content-Length",
       "POST /settings.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: "
       "1\r\n\r\nx"},
      {"two Host", "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"},
      {"Transfer-Encoding with Content-Length",
       "POST /settings.json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
       "chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET /settings.json HTTP/1.1\r\n\r\n"},
      {"no request line", "\x16\x03\x01garbage\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = SendAndReadToClose(port_, c.head + next);
    RawResponse r = testing::ParseResponse(got);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "400 Bad Request\n");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(CountAnswers(got), 1u);
  }
}

// What an answer's head says of the connection and of the body is what
// happens.
TEST_F(RoutesTest, AnswersPromiseWhatHappens) {
  const std::string lastModified = Get("/builds/content/page.html").header("last-modified");
  {
    // Kept: the time-out it will keep, nothing about closing.
    testing::RawConn c(port_);
    ASSERT_TRUE(
        c.Send("GET /builds/content/page.html HTTP/1.1\r\nHost: localhost\r\n"
               "If-Modified-Since: " +
               lastModified + "\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(c.ReadUntil(got, "\r\n\r\n"));
    RawResponse r = testing::ParseResponse(got);
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.headers.count("content-length"), 0u) << got;
    EXPECT_EQ(r.headers.count("connection"), 0u);
    EXPECT_EQ(r.header("keep-alive"), fmt::format("timeout={}", kRequestHeadTimeout.count()));
    // And it is kept.
    ASSERT_TRUE(c.Send("GET /settings.json HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntil(got, "{}"));
  }
  struct Case {
    std::string name;
    std::string request;
  } closing[] = {
      {"asked to close",
       "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "GET /settings.json HTTP/1.0\r\n\r\n"},
      {"a body past what is read",
       "POST /settings.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9999999\r\n\r\n"},
  };
  for (const auto& c : closing) {
    SCOPED_TRACE(c.name);
    const std::string got = SendAndReadToClose(port_, c.request);
    RawResponse r = testing::ParseResponse(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(r.headers.count("keep-alive"), 0u);
  }
  // An HTTP/1.0 client that asks to keep the connection is told it is kept.
  testing::RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /settings.json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "{}"));
  EXPECT_EQ(testing::ParseResponse(got).header("connection"), "keep-alive");
  ASSERT_TRUE(c.Send("GET /settings.json HTTP/1.0\r\n\r\n"));
  got.clear();
  EXPECT_TRUE(c.ReadUntil(got, "{}"));
}

// With a console that nobody reads, requests that log are still answered:
// their lines are dropped once the backlog is full, the next line printed
// says how many were, and the printed ones keep their order.
TEST_F(RoutesTest, ABlockedConsoleHoldsUpNoRequest) {
  auto pipe = platform::testing::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  std::FILE* console = platform::testing::BlockedConsole(*pipe);
  ASSERT_NE(console, nullptr);
  platform::log::SetLevel(platform::log::Level::kWarn);
  // The run's backlog, as the command line sets it up.
  platform::log::ConsoleBacklog backlog;
  platform::log::Diversion throughBacklog(backlog);
  platform::log::UseConsoleWriter(console);

  const int kRequests = 3000;
  testing::RawConn c(port_);
  std::string got;
  // No assertion may end the test before the console is read again.
  for (int i = 0; i < kRequests; ++i) {
    if (!c.Send(fmt::format("GET /builds/missing-{:05} HTTP/1.1\r\nHost: localhost\r\n\r\n", i)) ||
        !c.ReadUntil(got, "\r\n\r\n", std::chrono::seconds(5))) {
      ADD_FAILURE() << "request " << i << " not answered";
      break;
    }
    got.clear();
  }
  std::mutex mu;
  std::string printed;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe->read.get(), buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu);
      printed.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Once the console is read again, a later line gets through (the first
  // ones may still find the backlog full); then the console is given back.
  int lastAsked = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (printed.find("missing-last") != std::string::npos) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    EXPECT_EQ(Get("/builds/missing-last").status, 404);
    ++lastAsked;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The lines after the one that told of the drops say nothing more of them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(fmt::format("/builds/later-{}", i)).status, 404);
  for (const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < later;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    std::lock_guard lock(mu);
    if (printed.find("later-2") != std::string::npos) break;
  }
  const platform::log::SinkForTest drop([](std::string_view) {}, false);
  ::fclose(console);
  reader.join();

  std::vector<int> numbers;
  long dropped = -1;
  bool last = false;
  std::istringstream lines(printed.substr(printed.find_first_not_of('j')));
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("missing-"); at != std::string::npos) {
      if (line.find("missing-last") != std::string::npos) {
        last = true;
      } else {
        numbers.push_back(std::stoi(line.substr(at + 8, 5)));
      }
    } else if (auto d = line.find(" console lines were dropped"); d != std::string::npos) {
      dropped = std::stol(line.substr(line.rfind(' ', d - 1) + 1));
      EXPECT_FALSE(last);
    }
  }
  EXPECT_TRUE(last);
  EXPECT_NE(printed.find("later-2"), std::string::npos);
  ASSERT_FALSE(numbers.empty());
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i));
  EXPECT_GE(dropped, kRequests - static_cast<long>(numbers.size()));
  EXPECT_LE(dropped, kRequests - static_cast<long>(numbers.size()) + lastAsked);
}

// A client that misbehaves costs only its own connection.
TEST_F(RoutesTest, MisbehavingClientsDoNotHurtOthers) {
  std::vector<std::unique_ptr<testing::RawConn>> bad;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<testing::RawConn>(port_);
    ASSERT_TRUE(c->ok());
    switch (i % 4) {
      case 0:
        c->Send("GET /builds/content/page.html HTTP/1.1\r\nHo");
        break;  // never ends
      case 1:
        c->Send("\x16\x03\x01garbage\r\n\r\n");
        break;
      case 2:
        c->Send("GET /builds/content/page.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
        c->Close();
        break;
      case 3:
        break;  // says nothing
    }
    bad.push_back(std::move(c));
  }
  // A client that asks for a large file and never reads it.
  Write(build_ + "/content/big.txt", std::string(8 << 20, 'z'));
  testing::RawConn slow(port_);
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  slow.Send("GET /builds/content/big.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");

  RawResponse r = Get("/builds/content/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>page</p>");
  RawResponse garbage = testing::ParseResponse([&] {
    testing::RawConn c(port_);
    c.Send("NOT A REQUEST\r\n\r\n");
    return c.ReadAll();
  }());
  EXPECT_EQ(garbage.status, 400);
  // The server stops even while those clients still hold their connections
  // (an answer still waits for the client that never reads).
  server_.reset();
}

// Pipelined requests for large files, read only once all are sent and then
// half-closed, are answered whole and in order, and a body that waits for
// its client never mixes with the next answer.
TEST_F(RoutesTest, PipelinedLargeAnswersComeWholeAndInOrder) {
  const std::vector<std::string> files = {std::string(24 << 20, 'a'), std::string(70 << 10, 'b'),
                                          std::string(2 << 20, 'c')};
  std::string asks;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Write(build_ + fmt::format("/content/large{}.txt", i), files[i]);
    asks += fmt::format("GET /builds/content/large{}.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", i);
  }
  testing::RawConn c(port_);
  ASSERT_TRUE(c.Send(asks));
  ::shutdown(c.fd(), SHUT_WR);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the socket fills meanwhile
  const std::string got = c.ReadAll();
  std::size_t at = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t end = got.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << i;
    const RawResponse head = testing::ParseResponse(got.substr(at, end + 4 - at));
    EXPECT_EQ(head.status, 200) << i;
    ASSERT_EQ(head.header("content-length"), std::to_string(files[i].size())) << i;
    EXPECT_TRUE(got.compare(end + 4, files[i].size(), files[i]) == 0) << i;
    at = end + 4 + files[i].size();
  }
  EXPECT_EQ(at, got.size());
}

// However a client splits its requests into packets, each is answered once:
// more requests in one write than the server reads at a time, a head a byte
// at a time, and requests followed by the end of the client's side.
TEST_F(RoutesTest, PipelinedAndPiecemealRequestsAreAllAnswered) {
  const std::string one = "GET /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto count = [](const std::string& got) {
    std::size_t n = 0;
    for (auto at = got.find("HTTP/1.1 200"); at != got.npos; at = got.find("HTTP/1.1 200", at + 1))
      ++n;
    return n;
  };
  {
    // Requests of 64 bytes, so that some read ends exactly between two.
    std::string padded = one.substr(0, one.size() - 2) + "X-Pad: ";
    padded += std::string(64 - padded.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(padded.size(), 64u);
    std::string all;
    for (int i = 0; i < 399; ++i) all += padded;
    all += "GET /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    testing::RawConn c(port_);
    ASSERT_TRUE(c.Send(all));
    EXPECT_EQ(count(c.ReadAll()), 400u);
  }
  {
    testing::RawConn c(port_);
    for (char ch : one) {
      ASSERT_TRUE(c.Send(std::string_view(&ch, 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string got;
    EXPECT_TRUE(c.ReadUntil(got, R"({"nav":[]})"));
    EXPECT_EQ(count(got), 1u);
  }
  {
    testing::RawConn c(port_);
    timeval tv{3, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(c.Send(one + one));
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_EQ(count(c.ReadAll()), 2u);
    // Closed by the server, not given up on by the client's time-out.
    char byte;
    EXPECT_EQ(::recv(c.fd(), &byte, 1, 0), 0);
  }
}

TEST_F(RoutesTest, KeepAliveServesManyRequestsOnOneConnection) {
  testing::RawConn c(port_);
  std::string got;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.Send("GET /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string needle = R"({"nav":[]})";
    ASSERT_TRUE(c.ReadUntil(got, needle)) << i;
    got.erase(0, got.find(needle) + needle.size());
  }
}

TEST_F(RoutesTest, PortInUseGoesToTheServeErrorQueue) {
  PreviewServer other;
  other.configureServer(build_, web_, assets_);
  auto bound = other.startHTTPServerOn("127.0.0.1", port_);
  EXPECT_FALSE(bound.has_value());
  auto err = PreviewServerTesting::Serving(other).errors()->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message(), HasSubstr("address already in use"));
}

TEST_F(RoutesTest, ForeignHostNamesAreRefused) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"localhost", 200},
      {"LocalHost:8080", 200},
      {"app.localhost", 200},
      {"localhost.", 200},
      {"127.0.0.1:8080", 200},
      {"192.168.1.20", 200},
      {"[::1]:8080", 200},
      {"[::1]", 200},
      {"evil.example", 403},
      {"evil.example:8080", 403},
      {"localhost.evil.example", 403},
      {"notlocalhost", 403},
      {"127.0.0.1.nip.example", 403},
      {"[::1]x", 403},
      {"[zz]", 403},
      {"localhost:80a", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    RawResponse r;
    testing::RawConn conn(port_);
    conn.Send("GET /settings.json HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    r = testing::ParseResponse(conn.ReadAll());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 200 ? "{}" : std::string(kForeignHostText) + "\n");
  }
  // A request without Host (as an HTTP/1.0 client may send) is served.
  testing::RawConn conn(port_);
  conn.Send("GET /settings.json HTTP/1.0\r\n\r\n");
  EXPECT_EQ(testing::ParseResponse(conn.ReadAll()).body, "{}");
}

// The only time-out the server announces is the one it keeps.
TEST_F(RoutesTest, KeepAliveAnnouncesTheHeadTimeout) {
  testing::RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /settings.json HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "{}"));
  EXPECT_EQ(testing::ParseResponse(got).header("keep-alive"),
            fmt::format("timeout={}", kRequestHeadTimeout.count()));
}

platform::UniqueFd ConnectLoopback6(int port) {
  platform::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// A socket listening on `host`:`port`, or none.
platform::UniqueFd ListenOn(const std::string& host, int port) {
  const bool v6 = host == "::1";
  platform::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  int yes = 1;
  if (v6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_storage st{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&st);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&st);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&st), len) != 0 || ::listen(fd.get(), 1) != 0) {
    fd.reset();
  }
  return fd;
}

// The local addresses (as the kernel's tables write them) of the sockets
// listening on `port`.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> out;
  const std::string hexPort = fmt::format("{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.find(':');
      if (state == "0A" && local.substr(colon + 1) == hexPort)
        out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

// The preview listens on both loopback addresses and on nothing else; a port
// taken on either of them is the server's error.
TEST(ListenTest, BothLoopbackAddressesAndOnlyThem) {
  if (!ListenOn("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  const TempDir tmp("listentest");
  const std::string& root = tmp.path();
  Write(root + "/web/static/index.html", "<html>app</html>");
  fs::create_directories(root + "/build");

  {
    PreviewServer server;
    server.configureServer(root + "/build", root + "/web", root + "/assets");
    const int port = testing::FreePort();
    server.startHTTPServer(port);
    EXPECT_EQ(Fetch(port, "/").body, "<html>app</html>");
    const platform::UniqueFd owned6 = ConnectLoopback6(port);
    ASSERT_TRUE(owned6);
    const int fd6 = owned6.get();
    const std::string req = "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd6, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd6, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    EXPECT_EQ(testing::ParseResponse(got).body, "<html>app</html>");
    EXPECT_THAT(ListeningAddresses(port),
                ::testing::UnorderedElementsAre("0100007F", "00000000000000000000000001000000"));
    server.stopServing();
  }
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const int port = testing::FreePort();
    const platform::UniqueFd taken = ListenOn(host, port);
    ASSERT_TRUE(taken);
    PreviewServer server;
    server.configureServer(root + "/build", root + "/web", root + "/assets");
    server.startHTTPServer(port);
    auto err = PreviewServerTesting::Serving(server).errors()->ReceiveFor(std::chrono::seconds(10));
    ASSERT_TRUE(err.has_value());
    const std::string where =
        host == "::1" ? fmt::format("[::1]:{}", port) : fmt::format("127.0.0.1:{}", port);
    EXPECT_EQ(err->message(), "listen tcp " + where + ": bind: address already in use");
    server.stopServing();
  }
}

// The statuses of the answers in what a connection got, in order.
std::vector<int> StatusesOf(const std::string& got) {
  std::vector<int> statuses;
  for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
       at = got.find("HTTP/1.1 ", at + 1)) {
    if (at + 12 <= got.size()) statuses.push_back(std::stoi(got.substr(at + 9, 3)));
  }
  return statuses;
}

// Requests as clients send them: trailer fields after a chunked body are
// read and dropped (never taken for head fields), and an absolute-form
// target is served as its path, its host standing for the Host field.
TEST_F(RoutesTest, RequestsInTheFormsClientsSendAreServed) {
  const std::string next =
      "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string chunked =
      "POST /settings.json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::vector<int> statuses;
  } cases[] = {
      {"a trailer field", chunked + "X-Sum: 1\r\n\r\n", {200, 200}},
      {"trailers naming head fields", chunked + "Host: evil.example\r\nContent-Length: 9\r\n\r\n",
       {200, 200}},
      {"a trailer no head could have", chunked + "Bad Name: x\r\nX-A: a\r\n b\r\n\r\n", {200, 200}},
      {"trailers past a head's limit",
       chunked + "X-Long: " + std::string(1100 << 10, 't') + "\r\n\r\n", {431}},
      {"trailers past the body's limit",
       "POST /settings.json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "32000\r\n" + std::string(200 << 10, 'b') + "\r\n0\r\nX-Long: " +
           std::string(900 << 10, 't') + "\r\n\r\n",
       {200}},
      {"an absolute-form target",
       "GET http://localhost:8080/settings.json HTTP/1.1\r\nHost: localhost:8080\r\n\r\n",
       {200, 200}},
      {"with a query and an upper-case scheme",
       "GET HTTP://127.0.0.1/builds/content/page.html?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {200, 200}},
      {"https", "GET https://localhost/settings.json HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {200, 200}},
      {"no path", "GET http://localhost HTTP/1.1\r\nHost: localhost\r\n\r\n", {200, 200}},
      {"a foreign host in the target",
       "GET http://evil.example/settings.json HTTP/1.1\r\nHost: localhost\r\n\r\n", {403, 200}},
      {"no host in the target", "GET http:///settings.json HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = SendAndReadToClose(port_, c.request + next);
    EXPECT_EQ(StatusesOf(got), c.statuses);
  }
  RawResponse r = testing::ParseResponse(SendAndReadToClose(
      port_,
      "GET http://localhost/builds/content/page.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>page</p>");
}

// A head of many empty fields costs far more than its text: it is counted
// as held, so that such heads on many connections stay within the heads'
// bound (431 past it) and their memory goes back once they are gone.
TEST_F(RoutesTest, HeadsOfTinyFieldsAreCountedAsTheyAreHeld) {
  std::string head = "GET /settings.json HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 262000; ++i) head += "a:\r\n";
  const long before = ResidentKiB();
  std::vector<std::unique_ptr<testing::RawConn>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(std::make_unique<testing::RawConn>(port_));
    (void)held.back()->Send(head);
  }
  // 33 MiB each as held: at most two fit within the bound at once.
  int refused = 0;
  for (auto& c : held) {
    std::string got;
    if (c->ReadUntil(got, "\r\n\r\n", std::chrono::seconds(5))) {
      EXPECT_EQ(testing::ParseResponse(got).status, 431);
      ++refused;
    }
  }
  EXPECT_GE(refused, 10);
  if (kMemoryIsMeasurable) EXPECT_LT(ResidentKiB() - before, 160 << 10);
  held.clear();
  // Once they are gone, a head within the bound is served.
  RawResponse r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = testing::ParseResponse(SendAndReadToClose(port_, head + "Connection: close\r\n\r\n"));
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.status, 200);
}

// A reload stream keeps nothing of its head: streams opened with long heads
// leave the heads' bound to later requests.
TEST_F(RoutesTest, ReloadStreamsLeaveTheHeadsBound) {
  const std::string longField = "X-Long: " + std::string(1000 << 10, 'l') + "\r\n";
  std::vector<std::unique_ptr<testing::RawConn>> streams;
  for (int i = 0; i < 72; ++i) {
    streams.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(streams.back()->Send("GET /file-change-stream HTTP/1.1\r\nHost: localhost\r\n" +
                                     longField + "\r\n"));
  }
  // Every stream has been read and handed over once it gets an event
  // (those not handed over yet miss one: events are sent until all have one).
  std::vector<std::string> got(streams.size());
  for (int round = 0; round < 100; ++round) {
    broker_->Notifier->Send("go");
    bool all = true;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (got[i].find("\r\n\r\n") == std::string::npos) {
        streams[i]->ReadSome(got[i], std::chrono::milliseconds(5));
        all = all && got[i].find("\r\n\r\n") != std::string::npos;
      }
    }
    if (all) break;
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ASSERT_EQ(testing::ParseResponse(got[i]).status, 200) << i;
  }
  RawResponse r = Get("/settings.json", {"Cookie: c=" + std::string(40 << 10, 'c')});
  EXPECT_EQ(r.status, 200);
}

// A request body is read and dropped up to 1 MiB, so the connection goes on
// to the next request; one byte more and the answer goes out at once and the
// connection closes. Both ways of giving a body's length.
TEST_F(RoutesTest, BodiesAreDrainedUpToTheLimitAndNotOneBytePast) {
  constexpr std::size_t kLimit = 1 << 20;
  auto withLength = [](std::size_t n) {
    return fmt::format("Content-Length: {}\r\n\r\n", n) + std::string(n, 'p');
  };
  auto chunked = [](std::size_t n) {
    return fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n", n) + std::string(n, 'p') +
           "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string body;  // the rest of the head, then the body
    bool kept;         // the next request on the connection is answered
  } cases[] = {
      {"a length of the limit", withLength(kLimit), true},
      {"a length one byte past", withLength(kLimit + 1), false},
      {"chunks of the limit", chunked(kLimit), true},
      {"chunks one byte past", chunked(kLimit + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConn conn(port_);
    std::thread sender([&] {
      conn.Send("POST /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n" + c.body +
                "GET /settings.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    });
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(conn.fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    sender.join();
    EXPECT_EQ(CountAnswers(got), c.kept ? 2u : 1u) << got.substr(0, 300);
    RawResponse first = testing::ParseResponse(got);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("connection"), c.kept ? "" : "close");
  }
}

}  // namespace
}  // namespace previews
