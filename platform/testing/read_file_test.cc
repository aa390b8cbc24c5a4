/*
 * Checks that ReadFile gives a file's exact bytes, and an empty string for an empty file, a
 * missing path or a folder.
 */
#include "platform/testing/read_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform::testing {
namespace {

TEST(ReadFileTest, GivesEveryByte) {
  TempDir dir("readfile");
  // Bytes that a text-mode or C-string read would alter or cut short, then a long run that catches
  // a read stopping early.
  const std::string data = std::string("a\0b\r\n\xff", 6) + std::string(100000, 'z');
  std::ofstream(dir / "f", std::ios::binary) << data;
  EXPECT_EQ(ReadFile(dir / "f"), data);
  std::ofstream(dir / "empty", std::ios::binary);
  EXPECT_EQ(ReadFile(dir / "empty"), "");
}

TEST(ReadFileTest, WhatCannotBeReadIsEmpty) {
  TempDir dir("readfile");
  EXPECT_EQ(ReadFile(dir / "missing"), "");
  EXPECT_EQ(ReadFile(dir.path()), "");
}

}  // namespace
}  // namespace platform::testing
