/*
 * Tests for unzip: each case builds a stored archive with WriteZip in a fresh temp folder,
 * extracts it into a nested, not yet existing folder, and checks the returned paths, file
 * contents, permission bits and error kinds. Most cases also check that nothing landed outside
 * that folder. A final table pins down the CleanPath rules that the escape test depends on.
 */
#include "previews/webapp/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fsutil.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"

namespace previews {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using platform::testing::ReadFile;
using platform::testing::TempDir;

// One archive entry to write; mode is shifted into the upper 16 bits of the external attributes
// under ZIP_OPSYS_UNIX, which is where ModeOf reads it back.
struct Entry {
  std::string name;
  std::string data;
  mode_t mode = S_IFREG | 0644;  // Unix st_mode kept in the external attributes
};

// Writes an archive of stored (uncompressed) entries, so that tests can find
// and damage an entry's bytes.
void WriteZip(const fs::path& path, const std::vector<Entry>& entries) {
  int code = 0;
  // ZIP_TRUNCATE lets Zip() rewrite the same app.zip on every call, as the looping tests do.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr) << code;
  for (const Entry& e : entries) {
    // The buffer is not copied, and libzip reads it only during zip_close, so the entries must
    // outlive that call.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    // Stored entries keep their payload bytes verbatim in the file, so CorruptedEntryFailsItsCRC
    // can find and flip them.
    zip_set_file_compression(za, idx, ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  // A failed ASSERT here only returns from WriteZip; the calling test still goes on.
  ASSERT_EQ(zip_close(za), 0);
}

mode_t CurrentUmask() {
  // The umask can only be read by setting it, so it is put back at once.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class UnzipTest : public ::testing::Test {
 protected:
  fs::path Zip(const std::vector<Entry>& entries) {
    fs::path zip = tmp_ / "app.zip";
    WriteZip(zip, entries);
    return zip;
  }
  std::string Out(const std::string& rel = "") const {
    return rel.empty() ? out_.string() : (out_ / rel).string();
  }

  TempDir tmp_{"unzip_test"};
  // Two levels below tmp_, so escapes to tmp_/site and tmp_ can both be checked, and the folder
  // has to be created by the extraction itself.
  fs::path out_ = tmp_ / "site/static";
};

TEST_F(UnzipTest, WritesFilesAndFoldersInEntryOrder) {
  // "css/" with mode 0 gives no directory bit from the Unix attributes; only its trailing slash
  // makes ModeOf treat it as a folder. Folder paths come back cleaned, without the slash.
  auto [paths, err] = unzip(Zip({{"index.html", "<html></html>"},
                                 {"js/", "", S_IFDIR | 0755},
                                 {"js/app.js", "alert(1)"},
                                 // A folder entry without mode bits is a folder by its name.
                                 {"css/", "", 0},
                                 {"css/a.css", "a{}"}})
                                .string(),
                            Out());
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(paths, ElementsAre(Out("index.html"), Out("js"), Out("js/app.js"), Out("css"),
                                 Out("css/a.css")));
  EXPECT_EQ(ReadFile(Out("index.html")), "<html></html>");
  EXPECT_EQ(ReadFile(Out("js/app.js")), "alert(1)");
  EXPECT_EQ(ReadFile(Out("css/a.css")), "a{}");
}

TEST_F(UnzipTest, EntryNamesAreResolvedInsideTheFolder) {
  struct Case {
    std::string name;
    std::string want;  // relative to the output folder
  };
  // "/rooted.txt" becomes dir + "//rooted.txt", and cleaning collapses the double separator, so it
  // stays inside the folder.
  const Case cases[] = {
      {"a/../b", "b"},
      {"/rooted.txt", "rooted.txt"},
      {"deep/er/file.txt", "deep/er/file.txt"},  // folders without entries of their own
      {"./dot/x.txt", "dot/x.txt"},
  };
  for (const Case& c : cases) {
    auto [paths, err] = unzip(Zip({{c.name, "data of " + c.name}}).string(), Out());
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_THAT(paths, ElementsAre(Out(c.want))) << c.name;
    EXPECT_EQ(ReadFile(Out(c.want)), "data of " + c.name) << c.name;
  }
}

TEST_F(UnzipTest, EscapingEntriesStopTheExtraction) {
  // "./" and "" both clean to the output folder itself, which lacks the trailing separator of the
  // prefix and so fails the check; "/../evil.txt" cleans to tmp_/site/evil.txt.
  const std::string names[] = {"../evil.txt", "../../evil.txt", "./", "a/../../evil.txt", "/../evil.txt", ""};
  for (const std::string& name : names) {
    // Each name starts from an empty folder, so files from the previous name cannot satisfy the
    // checks.
    fs::remove_all(out_);
    auto [paths, err] = unzip(Zip({{"first.txt", "kept"}, {name, "bad"}, {"after.txt", "x"}})
                                  .string(),
                              Out());
    ASSERT_TRUE(err) << name;
    EXPECT_THAT(err.message(), HasSubstr(": illegal file path")) << name;
    // first.txt is kept and reported; after.txt is never reached because extraction stops at the
    // first bad entry.
    EXPECT_THAT(paths, ElementsAre(Out("first.txt"))) << name;
    EXPECT_EQ(ReadFile(Out("first.txt")), "kept") << name;
    EXPECT_FALSE(fs::exists(Out("after.txt"))) << name;
    EXPECT_FALSE(fs::exists(tmp_ / "site/evil.txt")) << name;
    EXPECT_FALSE(fs::exists(tmp_ / "evil.txt")) << name;
  }
}

TEST_F(UnzipTest, IllegalPathMessageNamesTheCleanedPath) {
  auto [paths, err] = unzip(Zip({{"../evil.txt", "bad"}}).string(), Out());
  ASSERT_TRUE(err);
  // The message shows the joined and cleaned path, not the raw entry name.
  EXPECT_EQ(err.message(), tmp_ / "site/evil.txt" + ": illegal file path");
  EXPECT_TRUE(paths.empty());
}

TEST_F(UnzipTest, ErrorTextsRepeatOnlyTheStartOfALongEntryName) {
  // 60000 characters, so the full path is far longer than the 250-character bound on the message.
  const std::string name = "../" + std::string(60000, 'e');
  auto [paths, err] = unzip(Zip({{name, "bad"}}).string(), Out());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::EndsWith("...: illegal file path"));
  EXPECT_LT(err.message().size(), 250u);
}

TEST_F(UnzipTest, SymbolicLinkEntryIsWrittenAsAPlainFile) {
  // ModeOf keeps only the directory flag and the 0777 bits, so the link type is dropped and the
  // link target is written as file content.
  auto [paths, err] = unzip(Zip({{"link", "/etc/passwd", S_IFLNK | 0777}}).string(), Out());
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::is_symlink(Out("link")));
  EXPECT_TRUE(fs::is_regular_file(Out("link")));
  EXPECT_EQ(ReadFile(Out("link")), "/etc/passwd");
}

TEST_F(UnzipTest, PermissionBitsOfTheArchiveAreKept) {
  auto [paths, err] = unzip(Zip({{"run.sh", "#!/bin/sh", S_IFREG | 0755},
                                 {"secret.txt", "s", S_IFREG | 0600},
                                 {"ro.txt", "r", S_IFREG | 0444}})
                                .string(),
                            Out());
  ASSERT_FALSE(err) << err.message();
  const mode_t mask = CurrentUmask();
  const std::pair<std::string, mode_t> want[] = {
      {"run.sh", 0755}, {"secret.txt", 0600}, {"ro.txt", 0444}};
  for (const auto& [name, mode] : want) {
    struct stat st {};
    ASSERT_EQ(::stat(Out(name).c_str(), &st), 0) << name;
    // open applies the umask to the archived bits; with umask 022, for example, all three modes
    // pass through unchanged.
    EXPECT_EQ(st.st_mode & 0777, mode & ~mask) << name;
  }
}

TEST_F(UnzipTest, CorruptedEntryFailsItsCRC) {
  const fs::path zip = Zip({{"good.txt", "fine"}, {"bad.txt", "UNIQUE-PAYLOAD-0123456789"}});
  std::string bytes = ReadFile(zip);
  const size_t at = bytes.find("UNIQUE-PAYLOAD");
  ASSERT_NE(at, std::string::npos);
  // Flips the first byte of the stored payload; the CRC mismatch only shows once the entry has
  // been read to its end.
  bytes[at] = 'X';
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;

  auto [paths, err] = unzip(zip.string(), Out());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("CRC"));
  // bad.txt is listed because a path is recorded before its extraction starts.
  EXPECT_THAT(paths, ElementsAre(Out("good.txt"), Out("bad.txt")));
  EXPECT_EQ(ReadFile(Out("good.txt")), "fine");
}

TEST_F(UnzipTest, FileThatIsNotAnArchiveFails) {
  const fs::path notzip = tmp_ / "page.html";
  std::ofstream(notzip) << "<html>502 Bad Gateway</html>";
  auto [paths, err] = unzip(notzip.string(), Out());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("Not a zip archive"));
  EXPECT_TRUE(paths.empty());
  // Opening fails before any folder is made.
  EXPECT_FALSE(fs::exists(out_));

  auto [paths2, err2] = unzip(tmp_ / "missing.zip", Out());
  EXPECT_TRUE(err2);
}

TEST_F(UnzipTest, FileWhereAFolderShouldBeFails) {
  // "a" is written as a file, so creating the parent folder of a/b.txt fails; both paths are still
  // listed.
  auto [paths, err] = unzip(Zip({{"a", "file"}, {"a/b.txt", "x"}}).string(), Out());
  ASSERT_TRUE(err);
  EXPECT_THAT(paths, ElementsAre(Out("a"), Out("a/b.txt")));
}

TEST_F(UnzipTest, FailuresOfTheArchiveItselfAreMarked) {
  const fs::path notzip = tmp_ / "page.html";
  std::ofstream(notzip) << "<html>502 Bad Gateway</html>";
  const fs::path corrupt = Zip({{"bad.txt", "UNIQUE-PAYLOAD-0123456789"}});
  std::string bytes = ReadFile(corrupt);
  bytes[bytes.find("UNIQUE-PAYLOAD")] = 'X';
  std::ofstream(corrupt, std::ios::binary | std::ios::trunc) << bytes;
  const fs::path escaping = tmp_ / "escaping.zip";
  WriteZip(escaping, {{"../evil.txt", "bad"}});
  const fs::path blocked = tmp_ / "blocked.zip";
  WriteZip(blocked, {{"a", "file"}, {"a/b.txt", "x"}});
  const fs::path link = tmp_ / "link.zip";
  // The link points at a sound archive; refusing it is an open failure, not a bad archive.
  fs::create_symlink(escaping, link);
  struct Case {
    fs::path zip;
    bool bad;
  };
  const Case cases[] = {
      {notzip, true},
      {corrupt, true},
      {escaping, true},
      // The archive is sound; the folder or the file system is in the way.
      {blocked, false},
      {tmp_ / "missing.zip", false},
      {link, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(out_);
    auto [paths, err] = unzip(c.zip.string(), Out());
    ASSERT_TRUE(err) << c.zip;
    EXPECT_EQ(err.Is(kBadArchive), c.bad) << c.zip << ": " << err.message();
  }
}

TEST_F(UnzipTest, ArchiveThatLinksElsewhereIsNotOpened) {
  const fs::path link = tmp_ / "link.zip";
  fs::create_symlink(Zip({{"index.html", "x"}}), link);
  auto [paths, err] = unzip(link.string(), Out());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "open zip archive " + link.string() + ": too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(UnzipTest, EntriesBeyondTheLimitStopBeforeAnythingIsWritten) {
  // Recorded sizes are 600, 0 for the folder entry, and 500, 1100 in total.
  const fs::path zip = Zip({{"a.txt", std::string(600, 'a')},
                            {"dir/", "", S_IFDIR | 0755},
                            {"b.txt", std::string(500, 'b')}});
  struct Case {
    std::uint64_t limit;
    bool fits;
  };
  // With 1099, a passes (600 ≤ 1099) and b fails (500 > 1099 − 600 = 499); with 0, a already
  // fails. Both stop before the output folder exists.
  const Case cases[] = {{1100, true}, {1099, false}, {0, false}};
  for (const Case& c : cases) {
    fs::remove_all(out_);
    auto [paths, err] = unzip(zip.string(), Out(), c.limit);
    if (c.fits) {
      EXPECT_FALSE(err) << c.limit << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.limit;
    EXPECT_EQ(err.message(), zip.string() + ": entries expand to more than the limit of " +
                                 std::to_string(c.limit) + " bytes");
    EXPECT_TRUE(err.Is(kBadArchive));
    EXPECT_TRUE(paths.empty());
    EXPECT_FALSE(fs::exists(out_)) << c.limit;
  }
  // The default limit is 1 GiB.
  EXPECT_EQ(kMaxUnzippedBytes, 1u << 30);
}

// A zip bomb whose headers under-state an entry's size is stopped once the
// data passes the recorded size, not when the disk is full.
TEST_F(UnzipTest, DataBeyondItsRecordedSizeStopsTheEntry) {
  const fs::path zip = tmp_ / "bomb.zip";
  {
    // 4 MiB of zeros compresses well, so the archive stays small while its data far exceeds the
    // patched size.
    const std::string zeros(4 << 20, '\0');
    int code = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr);
    zip_source_t* src = zip_source_buffer(za, zeros.data(), zeros.size(), 0);
    ASSERT_GE(zip_file_add(za, "zeros.bin", src, 0), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  // Record 1000 bytes as the uncompressed size in the local header (offset 22)
  // and in the central directory (offset 24).
  std::string bytes = ReadFile(zip);
  auto patch = [&bytes](const std::string& signature, size_t offset) {
    const size_t at = bytes.find(signature);
    ASSERT_NE(at, std::string::npos);
    // 1000 as a little-endian 32-bit value.
    const char size[4] = {static_cast<char>(0xe8), 0x03, 0, 0};
    bytes.replace(at + offset, 4, size, 4);
  };
  patch("PK\x03\x04", 22);
  patch("PK\x01\x02", 24);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;

  auto [paths, err] = unzip(zip.string(), Out());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kBadArchive)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("data longer than its recorded 1000 bytes"));
  // The chunk that pushes the count past 1000 is rejected before it is written, so the file never
  // holds more than the recorded size.
  EXPECT_LE(fs::file_size(Out("zeros.bin")), 1000u);
}

// The escape test relies on the platform's clean-up of paths.
TEST(CleanPathTest, Table) {
  // Empty and "." clean to ".", so an empty name joined to the folder gives the folder itself. A
  // leading ".." stays on a relative path but goes no higher than "/" on a rooted one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {".", "."},         {"/", "/"},         {"a/b/", "a/b"},
      {"a//b", "a/b"},    {"a/./b", "a/b"},   {"a/../b", "b"},    {"../a", "../a"},
      {"/../a", "/a"},    {"a/../..", ".."},  {"/x/y/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::CleanPath(in), want) << "input: " << in;
}

}  // namespace
}  // namespace previews
