/*
 * Checks that Error lines reach only a logger installed at that moment, and pins the numeric
 * values of the log levels.
 */
#include "pelvarmodel/minlog/minlog.h"

#include <gtest/gtest.h>

namespace pelvarmodel::minlog {
namespace {

class Keeper : public Logger {
 public:
  void Error(const std::vector<std::string>& values) override { calls.push_back(values); }
  std::vector<std::vector<std::string>> calls;
};

// Lines sent before installation and after clearing with nullptr are dropped, so exactly one call
// is kept.
TEST(MinlogTest, DropsLinesWithoutALoggerAndPassesThemToOne) {
  Error({"dropped"});
  auto keeper = std::make_shared<Keeper>();
  SetLogger(keeper);
  Error({"a", "b"});
  SetLogger(nullptr);
  Error({"dropped again"});
  ASSERT_EQ(keeper->calls.size(), 1u);
  EXPECT_EQ(keeper->calls[0], (std::vector<std::string>{"a", "b"}));
}

TEST(MinlogTest, Levels) {
  EXPECT_EQ(LevelOff, 0);
  EXPECT_EQ(LevelError, 1);
  EXPECT_EQ(LevelInfo, 2);
  EXPECT_EQ(LevelDebug, 3);
}

}  // namespace
}  // namespace pelvarmodel::minlog
