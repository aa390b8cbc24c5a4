#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverPathItsOwnershipTakes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    UniqueFd c;
    c = std::move(b);
    c = std::move(c);  // self-move keeps it
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  { UniqueFd d(kept); EXPECT_EQ(d.release(), kept); }
  EXPECT_TRUE(isOpen(kept));

  UniqueFd e(kept);
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  e.reset(other);
  EXPECT_FALSE(isOpen(kept));
  EXPECT_TRUE(isOpen(other));
}

// Given the descriptor it holds, reset keeps it: a closed number kept would
// be closed again later, perhaps as another file's.
TEST(UniqueFdTest, ResetWithItsOwnDescriptorKeepsItOpen) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    a.reset(raw);
    EXPECT_EQ(a.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
  UniqueFd none;
  none.reset(-1);
  EXPECT_FALSE(none.valid());
}

// A written file's owner closes it where the close's error still matters.
TEST(UniqueFdTest, CloseEndsTheDescriptorAtOnceAndGivesItsError) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd a(raw);
  EXPECT_EQ(a.Close(), 0);
  EXPECT_FALSE(a.valid());
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(a.Close(), 0);  // nothing left to close

  int twice = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(twice, 0);
  UniqueFd b(twice);
  { UniqueFd other(twice); }  // closed behind b's back
  EXPECT_EQ(b.Close(), EBADF);
  EXPECT_FALSE(b.valid());
}

}  // namespace
}  // namespace platform
