// Test helpers for the tests of serving: a file written with its folders, and
// a fixture that captures the log and gives a scoped temporary folder to
// serve from. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace previews::testing {

// Writes `data` to `p`, making the folders above it first.
inline void Write(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The log lines of the test in log_, its files below root_. A fixture that
// sets up more does so in Populate(), once the folder is there.
class ServingTest : public ::testing::Test {
 protected:
  explicit ServingTest(std::string_view prefix) : dir_(prefix) {}
  void SetUp() final {
    ASSERT_FALSE(root_.empty()) << "no temporary folder";
    Populate();
  }
  virtual void Populate() {}

  platform::testing::LogCapture log_;
  const platform::testing::TempDir dir_;
  const std::string root_ = dir_.path();
};

}  // namespace previews::testing
