#include "embeddedbuild/copier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace embeddedbuild {
namespace {

namespace fs = std::filesystem;

class FileCopierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("copier_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileCopierTest, CopiesEverythingQueued) {
  for (int i = 0; i < 200; ++i) std::ofstream(dir_ / "src" / std::to_string(i)) << i;
  {
    FileCopier copier(8);
    for (int i = 0; i < 200; ++i) {
      copier.Submit((dir_ / "src" / std::to_string(i)).string(),
                    (dir_ / "out" / std::to_string(i % 7) / std::to_string(i)).string());
    }
    EXPECT_FALSE(copier.Wait());
  }
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(dir_ / "out" / std::to_string(i % 7) / std::to_string(i));
    int v = -1;
    in >> v;
    EXPECT_EQ(v, i);
  }
}

TEST_F(FileCopierTest, FirstFailureIsKept) {
  FileCopier copier(4);
  copier.Submit((dir_ / "src/missing").string(), (dir_ / "out/a").string());
  platform::Error err = copier.Wait();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(dir_ / "out/a"));
}

TEST_F(FileCopierTest, DestructorWaits) {
  std::ofstream(dir_ / "src/a") << "x";
  {
    FileCopier copier(2);
    copier.Submit((dir_ / "src/a").string(), (dir_ / "out/a").string());
  }
  EXPECT_TRUE(fs::exists(dir_ / "out/a"));
}

}  // namespace
}  // namespace embeddedbuild
