#include "previews/httpserver/read_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "platform/unique_fd.h"

namespace previews::http {
namespace {

// A buffer tells whether its last read left the socket empty: with
// edge-triggered events, a socket that has more is not reported again.
TEST(ReadBufferTest, FillsWithWhatTheSocketHasAndSaysWhetherThatWasAll) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const platform::UniqueFd ours(pair[0]);
  platform::UniqueFd theirs(pair[1]);
  ReadBuffer b(ours.get());
  EXPECT_EQ(b.FillNow(), ReadBuffer::Fill::kAgain);
  EXPECT_EQ(b.buffered(), "");

  std::string sent(20 * 1024, 'a');
  sent.replace(16 * 1024, 1, "b");
  ASSERT_EQ(::send(theirs.get(), sent.data(), sent.size(), 0), ssize_t(sent.size()));
  ASSERT_EQ(b.FillNow(), ReadBuffer::Fill::kData);
  EXPECT_FALSE(b.drained());
  EXPECT_EQ(b.buffered().size(), 16u * 1024);
  b.Consume(10);
  EXPECT_EQ(b.buffered().size(), 16u * 1024 - 10);
  b.Consume(b.buffered().size());
  ASSERT_EQ(b.FillNow(), ReadBuffer::Fill::kData);
  EXPECT_TRUE(b.drained());
  EXPECT_EQ(b.buffered(), sent.substr(16 * 1024));

  theirs.reset();
  EXPECT_EQ(b.FillNow(), ReadBuffer::Fill::kClosed);
}

}  // namespace
}  // namespace previews::http
