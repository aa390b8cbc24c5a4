#include "previews/httpserver/request_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace previews::http {
namespace {

using Step = RequestReader::Step;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs fieldsOf(const Request& req) {
  Pairs out;
  for (const auto& [name, value] : req.fields) out.emplace_back(name, value);
  return out;
}

// Feeds `text` to the reader until it has a request, a refusal or nothing
// more to read; gives the step it stopped at and how much of `text` it took.
// A "100 Continue" step is noted and reading goes on.
struct Read {
  Step step = Step::kMore;
  std::size_t used = 0;
  bool continued = false;
};

Read readFrom(RequestReader& r, std::string_view text) {
  Read out;
  for (;;) {
    std::size_t used = 0;
    out.step = r.Feed(text.substr(out.used), used);
    out.used += used;
    if (out.step != Step::kContinue) return out;
    out.continued = true;
  }
}

const std::string kChunked = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kNext = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

class RequestReaderTest : public ::testing::Test {
 protected:
  HeadBudget budget_;
};

TEST_F(RequestReaderTest, HeadsThatAreRead) {
  const struct {
    std::string_view text;
    std::string_view method, target, version;
    Pairs fields;
    bool keepAlive;
  } kCases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "GET",
       "/",
       "HTTP/1.1",
       {{"Host", "localhost"}},
       true},
      {"HEAD /a%20b?q=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n",
       "HEAD",
       "/a%20b?q=1",
       "HTTP/1.1",
       {{"Accept", "*/*"}, {"Host", "h"}},
       true},
      // Blanks after a value are not part of it; repeated fields stay apart.
      {"GET / HTTP/1.1\r\nHost: h \t\r\nCookie: a=1\r\ncookie: b=2\r\n\r\n",
       "GET",
       "/",
       "HTTP/1.1",
       {{"Cookie", "a=1"}, {"cookie", "b=2"}, {"Host", "h"}},
       true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "GET",
       "/",
       "HTTP/1.1",
       {{"Connection", "close"}, {"Host", "h"}},
       false},
      // An HTTP/1.0 client may name no host, and keeps its connection only
      // when it asks to.
      {"GET /x HTTP/1.0\r\n\r\n", "GET", "/x", "HTTP/1.0", {}, false},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET",
       "/x",
       "HTTP/1.0",
       {{"Connection", "keep-alive"}},
       true},
      // Bare line ends are read as well.
      {"GET / HTTP/1.1\nHost: h\n\n", "GET", "/", "HTTP/1.1", {{"Host", "h"}}, true},
      // An absolute-form target is its path and query, its host the Host.
      {"GET http://localhost:8080/x/y?q HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET",
       "/x/y?q",
       "HTTP/1.1",
       {{"Host", "localhost:8080"}},
       true},
      {"GET HTTPS://127.0.0.1?q HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET",
       "/?q",
       "HTTP/1.1",
       {{"Host", "127.0.0.1"}},
       true},
      {"GET http://localhost HTTP/1.0\r\n\r\n",
       "GET",
       "/",
       "HTTP/1.0",
       {{"Host", "localhost"}},
       false},
      // Trailer fields of a chunked body are dropped with the body.
      {"POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Trailer: 1\r\nHost: evil.example\r\n\r\n",
       "POST",
       "/t",
       "HTTP/1.1",
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}},
       true},
      {"PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "PUT",
       "/b",
       "HTTP/1.1",
       {{"Content-Length", "5"}, {"Host", "h"}},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    RequestReader r(budget_);
    const Read got = readFrom(r, c.text);
    ASSERT_EQ(got.step, Step::kRequest) << "refusal " << r.refusal();
    EXPECT_EQ(got.used, c.text.size());
    EXPECT_FALSE(got.continued);
    EXPECT_EQ(r.request().method, c.method);
    EXPECT_EQ(r.request().target, c.target);
    EXPECT_EQ(r.request().version, c.version);
    EXPECT_EQ(fieldsOf(r.request()), c.fields);
    EXPECT_EQ(r.request().body, "");
    EXPECT_EQ(r.keepAlive(), c.keepAlive);
  }
}

TEST_F(RequestReaderTest, RefusedHeads) {
  const std::string longTarget = "GET /" + std::string(kMaxHeadBytes, 'a') + " HTTP/1.1\r\n";
  const std::string longField =
      "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(kMaxHeadBytes, 'c') + "\r\n\r\n";
  const struct {
    std::string_view name;
    std::string text;
    int status;
  } kCases[] = {
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"length and chunks",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\t2\r\n\r\n", 400},
      {"blank in a name", "GET / HTTP/1.1\r\nHost: a\r\nX A: 1\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"not HTTP", "GET / FTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"no method", "/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"absolute form without host", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"absolute form with user", "GET http://u@localhost/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // The two bytes after a chunk's data end its line, and nothing else.
      {"chunk data without its line end", kChunked + "5\r\nhelloXX0\r\n\r\n" + kNext, 400},
      {"chunk data and a bare line feed", kChunked + "5\r\nhello\n0\r\n\r\n" + kNext, 400},
      {"chunk data and a carriage return alone", kChunked + "5\r\nhello\rX0\r\n\r\n", 400},
      {"chunk data and a line feed first", kChunked + "5\r\nhello\n\r0\r\n\r\n", 400},
      {"second chunk without its line end", kChunked + "3\r\nabc\r\n2\r\nxyZZ0\r\n\r\n", 400},
      {"long request line", longTarget, 414},
      {"long field", longField, 431},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestReader r(budget_);
    const Read got = readFrom(r, c.text);
    EXPECT_EQ(got.step, Step::kBad);
    EXPECT_EQ(r.refusal(), c.status);
  }
  // Whatever the refused heads took of the budget is back.
  EXPECT_EQ(budget_.reserved(), 0u);
}

TEST_F(RequestReaderTest, ExpectContinueWaitsForTheBodyOfAnHTTP11Request) {
  const struct {
    std::string_view text;
    bool continued;
  } kCases[] = {
      {"PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", true},
      {"PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       true},
      // No body to wait for, or a client that knows no interim answers.
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false},
      {"PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", false},
      {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    RequestReader r(budget_);
    const Read got = readFrom(r, c.text);
    EXPECT_EQ(got.step, Step::kRequest);
    EXPECT_EQ(got.continued, c.continued);
    EXPECT_EQ(got.used, c.text.size());
  }
}

TEST_F(RequestReaderTest, TheContinueComesAsSoonAsTheHeadIsIn) {
  RequestReader r(budget_);
  const std::string head =
      "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  std::size_t used = 0;
  ASSERT_EQ(r.Feed(head, used), Step::kContinue);
  // The reader stops at the head's last byte, and takes it with the rest.
  std::size_t rest = 0;
  EXPECT_EQ(r.Feed(head.substr(used), rest), Step::kMore);
  EXPECT_EQ(used + rest, head.size());
  EXPECT_EQ(r.Feed("a", used), Step::kMore);
  EXPECT_EQ(r.Feed("b", used), Step::kRequest);
}

TEST_F(RequestReaderTest, BodiesPastTheLimitAreAnsweredAtOnce) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}", kMaxDiscardedBody + 1) + "\r\n" +
                              std::string(kMaxDiscardedBody + 1, 'x');
  const struct {
    std::string_view name;
    std::string text;
  } kCases[] = {
      {"announced", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                        std::to_string(kMaxDiscardedBody + 1) + "\r\n\r\n"},
      {"chunked", chunked},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestReader r(budget_);
    EXPECT_EQ(readFrom(r, c.text).step, Step::kLongBody);
    EXPECT_EQ(r.request().target, "/");
  }
  // Exactly the limit is still dropped.
  RequestReader r(budget_);
  const std::string atLimit =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMaxDiscardedBody) +
      "\r\n\r\n" + std::string(kMaxDiscardedBody, 'x');
  const Read got = readFrom(r, atLimit);
  EXPECT_EQ(got.step, Step::kRequest);
  EXPECT_EQ(got.used, atLimit.size());
}

// Pipelined requests are read one at a time: the reader stops at the end of
// the first, and goes on after Next.
TEST_F(RequestReaderTest, PipelinedRequestsAreReadOneAtATime) {
  const std::string first = "GET /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx";
  const std::string second = "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string both = first + second;
  RequestReader r(budget_);
  EXPECT_FALSE(r.started());
  const Read one = readFrom(r, both);
  ASSERT_EQ(one.step, Step::kRequest);
  EXPECT_EQ(one.used, first.size());
  EXPECT_EQ(r.request().target, "/1");
  r.Next();
  EXPECT_FALSE(r.started());
  const Read two = readFrom(r, std::string_view(both).substr(one.used));
  ASSERT_EQ(two.step, Step::kRequest);
  EXPECT_EQ(r.request().target, "/2");
  EXPECT_FALSE(r.request().fields.Has("Content-Length"));
}

TEST_F(RequestReaderTest, AHeadSentPiecemealIsReadWhole) {
  const std::string text = "GET /p HTTP/1.1\r\nHost: h\r\nX-Long: abcdef\r\n\r\n";
  RequestReader r(budget_);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    std::size_t used = 0;
    ASSERT_EQ(r.Feed(text.substr(i, 1), used), Step::kMore) << i;
    EXPECT_TRUE(r.started());
  }
  std::size_t used = 0;
  ASSERT_EQ(r.Feed(text.substr(text.size() - 1), used), Step::kRequest);
  EXPECT_EQ(r.request().fields.Get("x-long"), "abcdef");
}

// The line end after a chunk's data is checked wherever the reads split the
// body, a byte at a time included.
TEST_F(RequestReaderTest, ChunkLineEndsAreCheckedWhereverTheReadsSplit) {
  const struct {
    std::string body;
    Step step;
  } kCases[] = {
      {"3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", Step::kRequest},
      {"3\r\nabc\r\n2\r\ndeXY0\r\n\r\n", Step::kBad},
      {"3\r\nabc\r\n2\r\nde\rY0\r\n\r\n", Step::kBad},
  };
  for (const auto& c : kCases) {
    const std::string text = kChunked + c.body;
    for (std::size_t piece = 1; piece <= 3; ++piece) {
      SCOPED_TRACE(c.body + " in pieces of " + std::to_string(piece));
      RequestReader r(budget_);
      Step step = Step::kMore;
      std::size_t at = 0;
      while (at < text.size() && step == Step::kMore) {
        std::size_t used = 0;
        step = r.Feed(std::string_view(text).substr(at, piece), used);
        at += used;
      }
      EXPECT_EQ(step, c.step);
      EXPECT_EQ(r.refusal(), c.step == Step::kBad ? 400 : 0);
      if (c.step == Step::kRequest) {
        EXPECT_EQ(at, text.size());
      }
    }
  }
}

// What a head holds past its free part is taken from the server's budget
// while it is read and given back with it; once the budget is spent, a long
// head gets 431 and a short one is still read.
TEST_F(RequestReaderTest, LongHeadsTakeFromTheBudgetAndGiveBack) {
  const std::string longHead =
      "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(3 * kHeadBlock, 'c') + "\r\n";
  {
    RequestReader r(budget_);
    EXPECT_EQ(readFrom(r, longHead).step, Step::kMore);
    EXPECT_EQ(budget_.reserved(), 3 * kHeadBlock);
    r.Next();
    EXPECT_EQ(budget_.reserved(), 0u);
  }
  {
    RequestReader r(budget_);
    EXPECT_EQ(readFrom(r, longHead).step, Step::kMore);
  }
  EXPECT_EQ(budget_.reserved(), 0u);

  while (budget_.TakeBlock()) {
  }
  const std::size_t spent = budget_.reserved();
  EXPECT_EQ(spent, kAllHeadsBytes);
  RequestReader refused(budget_);
  EXPECT_EQ(readFrom(refused, longHead).step, Step::kBad);
  EXPECT_EQ(refused.refusal(), 431);
  RequestReader shortOne(budget_);
  EXPECT_EQ(readFrom(shortOne, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").step, Step::kRequest);
  EXPECT_EQ(budget_.reserved(), spent);
  budget_.Give(spent);
}

// A head of many empty fields is counted as it is held: each field's entry
// costs kFieldCost beyond its text.
TEST_F(RequestReaderTest, EveryFieldIsCountedAsItIsHeld) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  const std::size_t fields = 2 * kFreeHead / kFieldCost;
  for (std::size_t i = 0; i < fields; ++i) head += "a:\r\n";
  RequestReader r(budget_);
  EXPECT_EQ(readFrom(r, head).step, Step::kMore);
  // Far more than the text (four bytes a field) would have cost.
  EXPECT_GE(budget_.reserved() + kFreeHead, fields * kFieldCost);
}

}  // namespace
}  // namespace previews::http
