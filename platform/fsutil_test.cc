/*
 * Unit tests, under gtest, for the path and file helpers from platform/fsutil.h. The pure path
 * rules (CleanPath, JoinPath, ParentDir) come first. Later tests build real trees under temporary
 * folders and check replacement, removal, listing and error messages against std::filesystem and
 * raw system calls. Several tests change process-wide state (TMPDIR, the umask, an immutable flag)
 * and set it back afterwards, so later tests see the environment as it was. The last fixture reads
 * from a pipe to check the buffered line reader.
 */
#include "platform/fsutil.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/file_size_limit.h"
#include "platform/testing/pipe.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

TEST(FsutilTest, CleanAndJoin) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The cases trace the lexical rules. An empty path becomes ".", and repeated or trailing slashes
  // collapse. Each "." part drops, and ".." cancels the part before it. A leading ".." stays in a
  // relative path ("../a") but is dropped at the root ("/../a" gives "/a"). Names that only start
  // with dots, such as ".b" and "..c", are kept.
  const std::vector<Case> cases = {
      {"", "."},       {"a/b", "a/b"},         {"a//b/", "a/b"}, {"./a/./b", "a/b"},
      {"a/../b", "b"}, {"../a", "../a"},       {"/../a", "/a"},  {"/", "/"},
      {"a/..", "."},   {"a/b/../../..", ".."}, {".", "."},       {"..", ".."},
      {"//", "/"},     {"a/", "a"},            {"/a/b", "/a/b"}, {"a/.b/..c", "a/.b/..c"},
      {"a/./", "a"},   {"/a/b/..", "/a"},      {"a//", "a"},     {"//a", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // JoinPath skips an empty part and cleans the result, so "a" joined with "../b" gives "b". A
  // second absolute part is joined under the first rather than taking its place. Two empty parts
  // give "" rather than ".".
  EXPECT_EQ(JoinPath("", "contentspec.yaml"), "contentspec.yaml");
  EXPECT_EQ(JoinPath("repo/", "contentspec.yaml"), "repo/contentspec.yaml");
  EXPECT_EQ(JoinPath("/tmp/x", "static"), "/tmp/x/static");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("a", "../b"), "b");
  EXPECT_EQ(JoinPath("/tmp/x", "/static/"), "/tmp/x/static");
  EXPECT_EQ(JoinPath(".", "a"), "a");
}

TEST(FsutilTest, ParentDirByTheLastSeparator) {
  // The parent is everything before the last slash. A name with no slash has "." as its parent,
  // and both the root and a child of the root give "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"repo/contentspec.yaml", "repo"}, {"/tmp/x/content", "/tmp/x"}, {"/content", "/"},
      {"contentspec.yaml", "."},          {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParentDir(in), want) << in;
}

TEST(FsutilTest, TempDirNamesFollowPattern) {
  auto dir = MakeTempDir("static");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(std::filesystem::path(*dir).parent_path(), std::filesystem::path(TempDir()));
  // rfind(prefix, 0) == 0 checks that the folder name starts with the given prefix; what follows
  // the prefix is not checked.
  EXPECT_EQ(std::filesystem::path(*dir).filename().string().rfind("static", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // The helpers return an Error that tests as false on success, hence ASSERT_FALSE. One MkdirAll
  // call creates both missing levels, a and b.
  ASSERT_FALSE(MkdirAll(*dir + "/a/b", 0755));
  ASSERT_FALSE(WriteFile(*dir + "/a/b/f.txt", "hello", 0644));
  EXPECT_EQ(ReadFile(*dir + "/a/b/f.txt").value(), "hello");
  auto info = Stat(*dir + "/a/b/f.txt");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->size, 5);
  EXPECT_FALSE(RemoveAll(*dir));
  EXPECT_FALSE(std::filesystem::exists(*dir));
  EXPECT_FALSE(RemoveAll(*dir));  // already gone
}

TEST(FsutilTest, EmptyTMPDIRMeansTheSystemFolder) {
  const char* old = std::getenv("TMPDIR");
  // A copy is kept because the text getenv pointed to may not survive the setenv that follows.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset, so TempDir falls back to /tmp.
  EXPECT_EQ(TempDir(), "/tmp");
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(FsutilTest, StatErrorsReadLikeTheSystem) {
  auto info = Stat("/nonexistent-dir-for-test/x");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().Is(kNotExist));
  // The message reads as the operation, the path, then the lower-case system text for the error.
  EXPECT_EQ(info.error().message(), "stat /nonexistent-dir-for-test/x: no such file or directory");
}

TEST(FsutilTest, MkdirAllOverAFileFails) {
  const testing::TempDir dir("fsutil");
  ASSERT_FALSE(WriteFile(dir / "f", "", 0644));
  // MkdirAll fails both when the target itself is a file and when a file stands in the middle of
  // the path.
  EXPECT_TRUE(MkdirAll(dir / "f", 0755));
  EXPECT_TRUE(MkdirAll(dir / "f/g", 0755));
}

// Gives the names, not paths, of the entries directly in dir. They are sorted because
// directory_iterator gives no set order, so tests can compare them with a fixed list.
std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The new file takes the place of the old one whole: a link in its place is
// replaced, never written through, and nothing else is left in the folder.
TEST(FsutilTest, ReplaceFileTakesThePlaceWhole) {
  const testing::TempDir dir("fsutil");
  // With the umask at 022, the requested 0666 must come out as 0644, as for a plain open with
  // O_CREAT; the old mask is restored after the loop.
  const mode_t old_mask = ::umask(022);
  ASSERT_FALSE(WriteFile(dir / "kept", "the author's file", 0600));
  ::symlink((dir / "kept").c_str(), (dir / "linked").c_str());
  ASSERT_FALSE(WriteFile(dir / "old", "an older and longer text", 0600));
  // Three targets: a name that does not exist yet, an existing longer file whose tail must not
  // survive, and a symlink to kept.
  for (const char* name : {"new", "old", "linked"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(ReplaceFile(dir / name, "whole", 0666));
    EXPECT_EQ(ReadFile(dir / name).value(), "whole");
    EXPECT_EQ(std::filesystem::status(dir / name).permissions(),
              std::filesystem::perms(0644));  // the umask applied
  }
  ::umask(old_mask);
  // The link itself was replaced by a regular file, so kept still holds its own text.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "linked"));
  EXPECT_EQ(ReadFile(dir / "kept").value(), "the author's file");
  // No temporary file is left beside the targets after the replacements.
  EXPECT_EQ(EntriesOf(dir.path()), (std::vector<std::string>{"kept", "linked", "new", "old"}));
  // A missing parent folder fails at open, and the error names the full target path.
  Error err = ReplaceFile(dir / "gone/f", "x", 0644);
  EXPECT_EQ(err.message(), "open " + (dir / "gone/f") + ": no such file or directory");
  // A text in pieces lands as the pieces in order, empty ones included.
  ASSERT_FALSE(ReplaceFile(dir / "old", std::vector<std::string>{"a", "", "bc", "d"}, 0644));
  EXPECT_EQ(ReadFile(dir / "old").value(), "abcd");
}

// A write that fails part way (here at a file-size limit, as on a full disk)
// leaves the old file as it was and no part of the new one.
TEST(FsutilTest, ReplaceFileThatFailsLeavesTheOldFileAndNothingElse) {
  const testing::TempDir dir("fsutil");
  ASSERT_FALSE(WriteFile(dir / "old", "old", 0644));
  const std::string path = dir / "old";
  // The lambda returns "" for the expected "file too large" write error and the actual message
  // otherwise, so an unexpected error shows in the test output.
  EXPECT_EQ(testing::WithFileSizeLimit(16, [&]() -> std::string {
              Error err = ReplaceFile(path, std::string(100, 'n'), 0644);
              return err.message() == "write " + path + ": file too large" ? "" : err.message();
            }),
            "");
  // Also when the limit falls in a later piece.
  EXPECT_EQ(testing::WithFileSizeLimit(16, [&]() -> std::string {
              // The first piece of 8 bytes fits under the 16-byte limit, while the second piece of
              // 10 bytes crosses it. The failure therefore comes after one piece has already been
              // written.
              Error err = ReplaceFile(path, std::vector<std::string>{"12345678", "90abcdefgh"}, 0644);
              return err.message() == "write " + path + ": file too large" ? "" : err.message();
            }),
            "");
  // After both failed replacements the old text is intact and no temporary file remains.
  EXPECT_EQ(ReadFile(dir / "old").value(), "old");
  EXPECT_EQ(EntriesOf(dir.path()), (std::vector<std::string>{"old"}));
}

// An interrupt removes the build folder while the build still writes into
// it: entries vanish under the walk and new ones appear after it.
TEST(FsutilTest, RemoveAllWhileAnotherThreadWrites) {
  // Twenty rounds of 20 folders with 20 files each give the race many chances to hit.
  for (int round = 0; round < 20; ++round) {
    auto dir = MakeTempDir("fsutil-race");
    ASSERT_TRUE(dir.has_value());
    for (int d = 0; d < 20; ++d) {
      ASSERT_FALSE(MkdirAll(*dir + "/d" + std::to_string(d), 0755));
      for (int f = 0; f < 20; ++f) {
        ASSERT_FALSE(WriteFile(*dir + "/d" + std::to_string(d) + "/f" + std::to_string(f), "x", 0644));
      }
    }
    std::atomic<bool> stop{false};
    // The writer keeps creating files in folders that RemoveAll is walking. The result of open is
    // not checked, so an open whose folder is already gone just moves on to the next name.
    std::thread writer([&] {
      // Like a page copy: open in an existing folder, never re-create it.
      for (int i = 0; !stop; ++i) {
        std::string p = *dir + "/d" + std::to_string(i % 20) + "/n" + std::to_string(i);
        UniqueFd made(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
    });
    Error err = RemoveAll(*dir);
    // stop is set only after RemoveAll returns, so writes go on for the whole removal.
    stop = true;
    writer.join();
    // Despite entries appearing during its walk, RemoveAll must end with no error and no folder.
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(std::filesystem::exists(*dir));
  }
}

TEST(FsutilTest, TempDirEndingInASeparatorGivesNoDoubleSlash) {
  auto base = MakeTempDir("fsutil-tmpdir");
  ASSERT_TRUE(base.has_value());
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  // One trailing slash, several, or none must all give the same TempDir, and folders made under it
  // contain no double slash.
  for (const char* suffix : {"/", "//", ""}) {
    SCOPED_TRACE(suffix);
    ::setenv("TMPDIR", (*base + suffix).c_str(), 1);
    EXPECT_EQ(TempDir(), *base);
    auto dir = MakeTempDir("static");
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->rfind(*base + "/static", 0), 0u) << *dir;
    EXPECT_EQ(dir->find("//"), std::string::npos) << *dir;
  }
  ::setenv("TMPDIR", "/", 1);
  // A TMPDIR of "/" alone is kept as the root rather than trimmed to empty.
  EXPECT_EQ(TempDir(), "/");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // base was made before TMPDIR changed; the original value is restored just above, and base is
  // removed last.
  EXPECT_FALSE(RemoveAll(*base));
}

// A NUL byte would make the system see a shorter path: the one before it.
TEST(FsutilTest, PathsWithANulByteAreInvalid) {
  const testing::TempDir dir("fsutil-nul");
  // The string constructor with a length keeps the NUL and the "/more" after it, which a C-string
  // constructor would cut off.
  const std::string withNul = dir.path() + std::string("\0/more", 6);
  auto info = Stat(withNul);
  ASSERT_FALSE(info.has_value());
  // The path is refused as invalid rather than looked up as the shorter path before the NUL, which
  // does exist.
  EXPECT_FALSE(info.error().Is(kNotExist));
  EXPECT_EQ(info.error().message(), "stat " + withNul + ": invalid argument");
  // RemoveAll refuses it too, leaving in place the existing folder that the shorter path names.
  EXPECT_TRUE(RemoveAll(withNul));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

// An entry that cannot be removed (immutable here, as root may remove
// anything else) stays; everything else goes, and the error names it.
TEST(FsutilTest, RemoveAllGoesOnPastAnEntryItCannotRemove) {
  auto dir = MakeTempDir("fsutil-stuck");
  ASSERT_TRUE(dir.has_value());
  for (const char* f : {"/a/x", "/m/stuck", "/z/y/w"}) {
    ASSERT_FALSE(MkdirAll(std::filesystem::path(*dir + f).parent_path(), 0755));
    ASSERT_FALSE(WriteFile(*dir + f, "x", 0644));
  }
  const std::string stuck = *dir + "/m/stuck";
  UniqueFd fd(::open(stuck.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int flags = 0;
  // The comma operator sets the bit in flags, then tries to apply it. Both ioctls must succeed;
  // otherwise the file system or user cannot set the flag and the test is skipped.
  const bool immutable =
      ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags |= FS_IMMUTABLE_FL, ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    // The descriptor is closed and the tree removed before skipping, since GTEST_SKIP returns from
    // the test.
    fd.reset();
    (void)RemoveAll(*dir);
    GTEST_SKIP() << "no immutable files here";
  }
  Error err = RemoveAll(*dir);
  // The error names the failing call and the stuck file, and the sibling trees a and z are removed
  // anyway.
  EXPECT_EQ(err.message(), "unlinkat " + stuck + ": operation not permitted");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(*dir)) {
    // Paths are taken relative to dir so they can be compared with a fixed list.
    left.push_back(e.path().string().substr(dir->size()));
  }
  std::sort(left.begin(), left.end());
  // Only the stuck file and its folder remain, since the folder cannot go while it is not empty.
  EXPECT_EQ(left, (std::vector<std::string>{"/m", "/m/stuck"}));
  // Clearing the flag through the still-open descriptor lets the final RemoveAll take the rest.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  fd.reset();
  EXPECT_FALSE(RemoveAll(*dir));
}

// Every entry but "." and "..", dot files too, in byte order, with its own
// type: a link is a link, whatever it points to.
// The files below go, on several threads; the folders stay for RemoveAll,
// and nothing a link points to is touched.
TEST(FsutilTest, UnlinkFilesInParallelLeavesFoldersAndFollowsNoLink) {
  namespace fs = std::filesystem;
  testing::TempDir tmp("unlinkparallel");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path() + "/tree";
  const std::string outside = tmp.path() + "/outside";
  // outside sits beside the tree, so the only way into it is through the two links.
  fs::create_directories(outside);
  ASSERT_FALSE(WriteFile(outside + "/kept.txt", "kept", 0644));
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) {
      const std::string sub = dir + "/" + std::to_string(a) + "/" + std::to_string(b);
      fs::create_directories(sub);
      for (int f = 0; f < 10; ++f) ASSERT_FALSE(WriteFile(sub + "/f" + std::to_string(f), "x", 0644));
    }
  }
  // One link leads to a folder and one to a file; a walk that followed either would delete
  // kept.txt.
  fs::create_directory_symlink(outside, dir + "/0/out");
  fs::create_symlink(outside + "/kept.txt", dir + "/1/kept");
  // The run with 4 threads finds only folders left by the first run, so it must also cope with a
  // tree that has no files.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    UnlinkFilesInParallel(dir, threads);
    int files = 0, folders = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // A symlink counts as a file here, so the links themselves must be gone. Folders are real
      // directories only: 8 at the top and 64 below them.
      e.is_directory() && !e.is_symlink() ? ++folders : ++files;
    }
    EXPECT_EQ(files, 0);
    EXPECT_EQ(folders, 8 + 64);
    EXPECT_EQ(ReadFile(outside + "/kept.txt").value(), "kept");
  }
  EXPECT_FALSE(RemoveAll(dir));
  EXPECT_EQ(ReadFile(outside + "/kept.txt").value(), "kept");
}

// With openat2, a link to an absolute name is refused even when it leads
// inside the folder; the way of kernels without it compares where the file
// really is, and opens it. The fault is in force only while its scope lasts.
TEST(FsutilTest, FsFaultsTakeTheWayOfKernelsWithoutOpenat2WhileTheyLast) {
  testing::TempDir dir("fsfaults");
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() + "/file") << "x";
  // abs holds an absolute target that resolves to file, inside dir.
  ASSERT_EQ(::symlink((dir.path() + "/file").c_str(), (dir.path() + "/abs").c_str()), 0);
  UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  auto opens = [&] { return OpenBeneath(root.get(), "abs", O_RDONLY).valid(); };
  // A kernel with openat2 refuses the absolute link, so a failed open without faults shows that
  // openat2 is in use.
  const bool kernelHasOpenat2 = !opens();
  {
    const ScopedFsFaults faults({.noOpenat2 = true});
    // With noOpenat2 in force, the other way finds where the link really leads and opens it,
    // because it lies inside root.
    EXPECT_TRUE(opens());
  }
  // Once faults leaves its scope, the result is the same as before.
  EXPECT_EQ(opens(), !kernelHasOpenat2);
  // Without openat2 both runs take the same way, so the checks above could not tell them apart.
  if (!kernelHasOpenat2) GTEST_SKIP() << "no openat2 here: both ways are the same";
}

TEST(FsutilTest, ListDirGivesEveryEntrySortedWithItsType) {
  auto dir = MakeTempDir("fsutil-list");
  ASSERT_TRUE(dir.has_value());
  ASSERT_FALSE(MkdirAll(*dir + "/b-folder", 0755));
  // The names test byte order: '.' sorts before 'B', which sorts before lower-case 'a'.
  for (const char* f : {"/a", "/.hidden", "/B", "/b-folder/inner"}) {
    ASSERT_FALSE(WriteFile(*dir + f, "x", 0644));
  }
  // The link points to a folder but is listed as a link only, not as a dir; the FIFO has none of
  // the three types.
  ASSERT_EQ(::symlink("b-folder", (*dir + "/c-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((*dir + "/d-pipe").c_str(), 0644), 0);
  auto entries = ListDir(*dir);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> got;
  for (const DirEntry& e : *entries) {
    got.push_back(e.name + (e.is_dir ? " dir" : "") + (e.is_symlink ? " link" : "") +
                  (e.is_regular ? " file" : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{".hidden file", "B file", "a file", "b-folder dir",
                                           "c-link link", "d-pipe"}));

  auto missing = ListDir(*dir + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotExist));
  // For a missing folder the error comes from open, before any reading.
  EXPECT_EQ(missing.error().message(), "open " + *dir + "/none: no such file or directory");
  auto file = ListDir(*dir + "/a");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "open " + *dir + "/a: not a directory");
  // Opening a file as a directory gives ENOTDIR, kept as an Errno that Find can return.
  ASSERT_NE(file.error().Find<Errno>(), nullptr);
  EXPECT_EQ(file.error().Find<Errno>()->value, ENOTDIR);
  (void)RemoveAll(*dir);
}

// Tests write into one end of the pipe and read through the other; closing the write end makes
// reads reach end of file.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pipe_.read); }
  void Write(const std::string& s) {
    ASSERT_EQ(::write(pipe_.write.get(), s.data(), s.size()), (ssize_t)s.size());
  }
  void CloseWriter() { pipe_.write.reset(); }
  // If the pipe cannot be made, an empty Pipe is used and SetUp fails on its read end.
  testing::Pipe pipe_ = testing::MakePipe().value_or(testing::Pipe{});
};

TEST_F(ReaderTest, LinesThenEOF) {
  // A 4-byte buffer forces each line to be gathered over several reads.
  BufferedReader r(pipe_.read.get(), 4);  // smaller than a line
  Write("first line\r\nsecond\npartial");
  CloseWriter();
  // The delimiter is kept, and a "\r" before it is not stripped.
  EXPECT_EQ(r.ReadString('\n').value(), "first line\r\n");
  EXPECT_EQ(r.ReadString('\n').value(), "second\n");
  auto end = r.ReadString('\n');
  // The trailing "partial" has no delimiter, and the call gives a kEOF error rather than a value.
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kEOF));
  EXPECT_EQ(end.error().message(), "EOF");
  EXPECT_FALSE(r.ReadString('\n').has_value());  // stays at the end
}

}  // namespace
}  // namespace platform
