/*
 * Tests the answer writer against exact head bytes and real descriptors: memfd files serve as
 * bodies, and a UNIX socket pair serves as the connection. The head cases compare prepareAnswer's
 * whole output byte for byte. The piece tests pull file and provider bodies directly, checking the
 * piece sizes, the offsets asked for, and how changed, short or missing files and misbehaving
 * providers end an answer. The socket tests drive sendAnswer through a small send buffer and a
 * closed peer.
 */
#include "previews/httpserver/answer_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace previews::http {
namespace {

using namespace std::chrono_literals;

// Only method, target and version are set, since the head depends on method and version alone.
Request requestOf(std::string_view method, std::string_view version) {
  Request r;
  r.method = method;
  r.target = "/";
  r.version = version;
  return r;
}

// What prepareAnswer makes of `res` for a request of `method` and `version`.
struct Prepared {
  std::string out;
  bool close;
};

// A keep-alive of 5 s gives the "timeout=5" seen in every kept head.
Prepared prepared(std::string_view method, std::string_view version, Answer res, bool close) {
  OutgoingAnswer a;
  prepareAnswer(a, requestOf(method, version), std::move(res), close, 5s);
  return {a.out, a.close};
}

// An empty body sets no Content-Type and leaves an empty text body, which is sent with
// Content-Length: 0 for 299 and 499.
Answer textAnswer(int status, std::string body, Fields fields = {}) {
  Answer a;
  a.status = status;
  a.fields = std::move(fields);
  if (!body.empty()) a.SetText(std::move(body), "text/plain");
  return a;
}

// Fields are added in listed order, and the expected heads show them in that order, ahead of the
// Content-Type that SetText sets afterwards.
Fields fieldsOf(std::initializer_list<std::pair<const char*, const char*>> list) {
  Fields f;
  for (const auto& [n, v] : list) f.Add(n, v);
  return f;
}

TEST(AnswerWriterTest, Heads) {
  // Each case gives a request, an answer and the caller's close flag, with the exact bytes
  // prepareAnswer must produce and whether the connection closes afterwards. A handler's close
  // forces closing. Its keep-alive does not cancel the caller's close, though it suppresses the
  // Connection: close line.
  const struct {
    std::string_view name;
    std::string_view method, version;
    Answer res;
    bool close;
    std::string_view out;
    bool closes;
  } kCases[] = {
      {"plain", "GET", "HTTP/1.1", textAnswer(200, "hi"), false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Keep-Alive: timeout=5\r\n\r\nhi",
       false},
      {"closing", "GET", "HTTP/1.1", textAnswer(404, "no"), true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nno",
       true},
      {"HTTP/1.0 kept", "GET", "HTTP/1.0", textAnswer(200, "hi"), false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\nhi",
       false},
      {"HEAD without a body", "HEAD", "HTTP/1.1", textAnswer(200, "hello"), false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
       "Keep-Alive: timeout=5\r\n\r\n",
       false},
      // A handler that answers HEAD without the body says its length itself.
      {"HEAD with the handler's length", "HEAD", "HTTP/1.1",
       textAnswer(200, "", fieldsOf({{"Content-Length", "1234"}, {"ETag", "\"x\""}})), false,
       "HTTP/1.1 200 OK\r\nETag: \"x\"\r\nContent-Length: 1234\r\nKeep-Alive: timeout=5\r\n\r\n",
       false},
      // Otherwise the server alone says how the body is sent.
      {"GET with the handler's length", "GET", "HTTP/1.1",
       textAnswer(200, "hi",
                  fieldsOf({{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}})),
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Keep-Alive: timeout=5\r\n\r\nhi",
       false},
      {"204", "GET", "HTTP/1.1", textAnswer(204, ""), false,
       "HTTP/1.1 204 No Content\r\nKeep-Alive: timeout=5\r\n\r\n", false},
      {"304 keeps the client's length", "GET", "HTTP/1.1",
       textAnswer(304, "", fieldsOf({{"ETag", "\"x\""}, {"Content-Length", "10"}})), false,
       "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nKeep-Alive: timeout=5\r\n\r\n", false},
      {"304 sends no body", "GET", "HTTP/1.1", textAnswer(304, "body"), false,
       "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5\r\n\r\n",
       false},
      {"the handler's close", "GET", "HTTP/1.1",
       textAnswer(200, "hi", fieldsOf({{"Connection", "Close"}})), false,
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: text/plain\r\n"
       "Content-Length: 2\r\n\r\nhi",
       true},
      {"the handler's keep-alive", "GET", "HTTP/1.1",
       textAnswer(200, "hi", fieldsOf({{"Connection", "keep-alive"}})), true,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
       "Content-Length: 2\r\n\r\nhi",
       true},
      {"unknown success", "GET", "HTTP/1.1", textAnswer(299, ""), false,
       "HTTP/1.1 299 OK\r\nContent-Length: 0\r\nKeep-Alive: timeout=5\r\n\r\n", false},
      {"unknown failure", "GET", "HTTP/1.1", textAnswer(499, ""), false,
       "HTTP/1.1 499 Error\r\nContent-Length: 0\r\nKeep-Alive: timeout=5\r\n\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases are const and prepareAnswer takes the answer by rvalue, so each case is copied
    // first.
    Answer res = c.res;
    const Prepared got = prepared(c.method, c.version, std::move(res), c.close);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.close, c.closes);
  }
}

TEST(AnswerWriterTest, StreamHeads) {
  Answer res;
  res.fields.Set("Content-Type", "text/event-stream");
  // responseHead is called directly with the two stream kinds prepareAnswer never produces.
  // Chunked is named in a field, until-close gets no framing field at all, and closing leaves out
  // Keep-Alive.
  EXPECT_EQ(responseHead(requestOf("GET", "HTTP/1.1"), res, Body::kChunked, 0, true, 5s),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(responseHead(requestOf("GET", "HTTP/1.0"), res, Body::kUntilClose, 0, true, 5s),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
}

TEST(AnswerWriterTest, RefusalTexts) {
  // Each refusal text is the status, its phrase and a newline.
  EXPECT_EQ(refusalText(400), "400 Bad Request\n");
  EXPECT_EQ(refusalText(414), "414 URI Too Long\n");
  EXPECT_EQ(refusalText(431), "431 Request Header Fields Too Large\n");
}

// A file whose bytes are "0123456789" repeated to `size`.
platform::UniqueFd memFile(std::size_t size) {
  // The bytes are written through the descriptor, which moves its offset to the end; this does not
  // matter, since the writer reads at absolute offsets.
  platform::UniqueFd f(::memfd_create("body", MFD_CLOEXEC));
  std::string text;
  // Byte i is the digit i mod 10, so the bytes read show their own offset: offset 7 begins
  // "78901".
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('0' + i % 10);
  if (!text.empty()) {
    EXPECT_EQ(::write(f.get(), text.data(), text.size()), ssize_t(text.size()));
  }
  return f;
}

struct stat statOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

// An answer with the body `file` ready to be pulled, its head taken away.
OutgoingAnswer fileAnswer(FileBody body) {
  OutgoingAnswer a;
  Answer res;
  res.SetFile(std::move(body), "text/plain");
  prepareAnswer(a, requestOf("GET", "HTTP/1.1"), std::move(res), false, 5s);
  // The head is cleared so that out holds only the body pieces pulled afterwards; providing and
  // offset stay as prepareAnswer set them.
  a.out.clear();
  return a;
}

std::shared_ptr<const platform::UniqueFd> shared(platform::UniqueFd f) {
  return std::make_shared<const platform::UniqueFd>(std::move(f));
}

TEST(AnswerWriterTest, AFileIsReadInPiecesAtItsOffset) {
  // A 39990-byte range from offset 7 in a 40000-byte file comes in two full pieces and 7222 bytes,
  // beginning at the eighth byte.
  auto file = shared(memFile(40000));
  OutgoingAnswer a = fileAnswer({file, 7, 39990, statOf(file->get())});
  std::vector<std::size_t> pieces;
  while (a.providing) {
    const std::size_t before = a.out.size();
    ASSERT_TRUE(pullPiece(a));
    pieces.push_back(a.out.size() - before);
  }
  EXPECT_EQ(pieces, (std::vector<std::size_t>{kBodyPiece, kBodyPiece, 39990 - 2 * kBodyPiece}));
  ASSERT_EQ(a.out.size(), 39990u);
  EXPECT_EQ(a.out.substr(0, 5), "78901");
}

// A file changed under its answer cuts the answer short: nothing of the
// piece read after the change is given.
TEST(AnswerWriterTest, AChangedFileEndsItsAnswer) {
  // Three changes that expect catches: a write at 50000 grows the size, a truncation to 30000
  // shrinks it, and touching moves only the modification time.
  const struct {
    std::string_view name;
    void (*change)(int fd);
  } kCases[] = {
      {"grown", [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, 50000), 1); }},
      {"cut", [](int fd) { ASSERT_EQ(::ftruncate(fd, 30000), 0); }},
      {"touched",
       [](int fd) {
         struct stat st {};
         ASSERT_EQ(::fstat(fd, &st), 0);
         // times[0] keeps the access time; the modification nanoseconds are XORed with 1, so they
         // differ whatever they were and stay in range.
         const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec ^ 1}};
         ASSERT_EQ(::futimens(fd, times), 0);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto file = shared(memFile(40000));
    const struct stat st = statOf(file->get());
    OutgoingAnswer a = fileAnswer({file, 0, 40000, st});
    // The first piece is read before any change.
    ASSERT_TRUE(pullPiece(a));
    ASSERT_EQ(a.out.size(), kBodyPiece);
    c.change(file->get());
    EXPECT_FALSE(pullPiece(a));
    // The failed pull appends nothing: the piece read after the change is dropped, and only the
    // first remains.
    EXPECT_EQ(a.out.size(), kBodyPiece);
  }
}

TEST(AnswerWriterTest, AnotherFileThanTheOneExpectedEndsTheAnswerAtOnce) {
  auto file = shared(memFile(100));
  auto other = memFile(100);
  // The expected stat is another memfd's, with another inode, so even the first piece is refused
  // and out stays empty.
  OutgoingAnswer a = fileAnswer({file, 0, 100, statOf(other.get())});
  EXPECT_FALSE(pullPiece(a));
  EXPECT_EQ(a.out, "");
}

// A file that ends before its answer gives what it has, then fails; one
// that gives nothing fails at once.
TEST(AnswerWriterTest, AFileThatEndsEarlyEndsItsAnswer) {
  {
    // 6 bytes for a range of 10: the read stops at end of file, keeps the 6 bytes and fails.
    auto file = shared(memFile(6));
    OutgoingAnswer a = fileAnswer({file, 0, 10, std::nullopt});
    EXPECT_FALSE(pullPiece(a));
    EXPECT_EQ(a.out, "012345");
  }
  {
    auto file = shared(memFile(6));
    // A range starting at the file's end reads nothing, so nothing is appended.
    OutgoingAnswer a = fileAnswer({file, 6, 10, std::nullopt});
    EXPECT_FALSE(pullPiece(a));
    EXPECT_EQ(a.out, "");
  }
  {
    // With no file at all, the pull fails before any read.
    OutgoingAnswer a = fileAnswer({nullptr, 0, 10, std::nullopt});
    EXPECT_FALSE(pullPiece(a));
  }
}

// Unlike fileAnswer, this keeps the head in out; tests that count body bytes clear it themselves.
OutgoingAnswer piecesAnswer(PieceProvider p, std::string_view method = "GET") {
  OutgoingAnswer a;
  Answer res;
  res.SetPieces(std::move(p), "text/plain");
  prepareAnswer(a, requestOf(method, "HTTP/1.1"), std::move(res), false, 5s);
  return a;
}

TEST(AnswerWriterTest, AProviderIsAskedForWhatRemainsUpToAPiece) {
  // A 20000-byte provider is asked at offset 0 for 16384 bytes, then at 16384 for the 3616 left.
  std::vector<std::pair<std::uint64_t, std::size_t>> asked;
  OutgoingAnswer a =
      piecesAnswer({20000, [&](std::uint64_t off, std::size_t max, std::string& out) {
                      asked.emplace_back(off, max);
                      out.append(max, 'p');
                      return true;
                    }});
  a.out.clear();
  while (a.providing) ASSERT_TRUE(pullPiece(a));
  EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::size_t>>{
                       {0, kBodyPiece}, {kBodyPiece, 20000 - kBodyPiece}}));
  EXPECT_EQ(a.out.size(), 20000u);
}

TEST(AnswerWriterTest, AProviderThatFailsEndsItsAnswer) {
  // The four ways a provider breaks its length: returning false, returning true with no bytes,
  // appending 101 bytes for a 100-byte body, and having no function.
  const struct {
    std::string_view name;
    std::function<bool(std::uint64_t, std::size_t, std::string&)> next;
  } kCases[] = {
      {"gives up", [](std::uint64_t, std::size_t, std::string&) { return false; }},
      {"gives nothing", [](std::uint64_t, std::size_t, std::string&) { return true; }},
      {"gives too much",
       [](std::uint64_t, std::size_t, std::string& out) {
         out.append(101, 'x');
         return true;
       }},
      {"none", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OutgoingAnswer a = piecesAnswer({100, c.next});
    EXPECT_FALSE(pullPiece(a));
  }
}

TEST(AnswerWriterTest, EmptyAndHeadOnlyBodiesAskForNothing) {
  // A zero-length provider, a HEAD request and an empty file all leave providing off, and the
  // provider is never called. The HEAD answer still states the provider's length of 100 and ends
  // at the blank line.
  bool asked = false;
  auto next = [&](std::uint64_t, std::size_t, std::string&) { return asked = true; };
  OutgoingAnswer empty = piecesAnswer({0, next});
  EXPECT_FALSE(empty.providing);
  EXPECT_NE(empty.out.find("Content-Length: 0\r\n"), std::string::npos) << empty.out;
  OutgoingAnswer head = piecesAnswer({100, next}, "HEAD");
  EXPECT_FALSE(head.providing);
  EXPECT_NE(head.out.find("Content-Length: 100\r\n"), std::string::npos) << head.out;
  EXPECT_TRUE(head.out.ends_with("\r\n\r\n"));
  auto file = shared(memFile(0));
  OutgoingAnswer emptyFile = fileAnswer({file, 0, 0, statOf(file->get())});
  EXPECT_FALSE(emptyFile.providing);
  EXPECT_FALSE(asked);
}

// Reads what `fd` has now.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    // Receives without blocking until nothing waits; a 0 from a closed peer stops it as well.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// What a full socket does not take waits; the stall clock runs from when it
// last took bytes and stops once all is out.
TEST(AnswerWriterTest, AnAnswerWaitsForItsSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const platform::UniqueFd server(pair[0]), client(pair[1]);
  // A 4096-byte send buffer makes the 1 MiB body fill the socket many times, so sendAnswer has to
  // return kWaiting between drains.
  const int small = 4096;
  ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  constexpr std::size_t kSize = 1 << 20;
  auto file = shared(memFile(kSize));
  OutgoingAnswer a;
  Answer res;
  res.SetFile({file, 0, kSize, statOf(file->get())}, "text/plain");
  prepareAnswer(a, requestOf("GET", "HTTP/1.1"), std::move(res), false, 5s);
  const std::string head = a.out;
  std::atomic<std::chrono::steady_clock::rep> stalled{0};
  std::string got;
  int waits = 0;
  // The cap on rounds keeps a writer that never finishes from hanging the test.
  for (int i = 0; i < 100000; ++i) {
    const Written w = sendAnswer(a, server.get(), stalled);
    ASSERT_NE(w, Written::kFailed);
    if (w == Written::kAll) break;
    ++waits;
    // Every kWaiting return leaves the stall clock running, since bytes waited unsent.
    EXPECT_NE(stalled.load(), 0);
    EXPECT_TRUE(a.active);
    // What waits is one piece of the body at most, beside the head.
    EXPECT_LE(a.out.size(), head.size() + kBodyPiece);
    got += drain(client.get());
  }
  got += drain(client.get());
  EXPECT_GT(waits, 0);
  EXPECT_FALSE(a.active);
  EXPECT_EQ(stalled.load(), 0);
  // After the last drain the stream is exactly the head followed by the whole file, starting at
  // its first digit.
  ASSERT_EQ(got.size(), head.size() + kSize);
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(head.size(), 12), "012345678901");
}

TEST(AnswerWriterTest, AClosedSocketFailsTheAnswer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const platform::UniqueFd server(pair[0]);
  ::close(pair[1]);
  OutgoingAnswer a;
  prepareAnswer(a, requestOf("GET", "HTTP/1.1"), textAnswer(200, "hi"), false, 5s);
  std::atomic<std::chrono::steady_clock::rep> stalled{0};
  EXPECT_EQ(sendAnswer(a, server.get(), stalled), Written::kFailed);
}

}  // namespace
}  // namespace previews::http
