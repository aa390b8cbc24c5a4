#include "previews/webapp/util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/fsutil.h"
#include "platform/log.h"

namespace previews {
namespace {

constexpr char kSeparator = '/';

// A path made from an entry name, as error texts show it: a long name is cut.
std::string Shown(const std::string& path) { return platform::log::ClipToken(path); }

// Joins the folder and an entry name the way the escape test expects: the name
// is always taken as relative, even when it begins with a separator.
std::string JoinClean(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name.empty() ? std::string() : platform::CleanPath(name);
  if (name.empty()) return platform::CleanPath(dir);
  return platform::CleanPath(dir + kSeparator + name);
}

struct EntryMode {
  bool is_dir = false;
  mode_t perm = 0;
};

// Reads the file type and permission bits from the entry's external
// attributes: Unix creators keep a st_mode in the upper half, DOS-like
// creators keep the directory and read-only attributes in the lower byte.
EntryMode ModeOf(zip_t* za, zip_uint64_t index, const std::string& name) {
  EntryMode mode;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        const mode_t st = static_cast<mode_t>(attr >> 16);
        mode.is_dir = S_ISDIR(st);
        mode.perm = st & 0777;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        if ((attr & 0x10) != 0) {
          mode.is_dir = true;
          mode.perm = 0777;
        } else {
          mode.perm = (attr & 0x01) != 0 ? 0444 : 0666;
        }
        break;
      default:
        break;
    }
  }
  if (!name.empty() && name.back() == '/') mode.is_dir = true;
  return mode;
}

platform::Error MakeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // mode 0777 before the umask
  if (ec) return platform::Error::New(fmt::format("mkdir {}: {}", Shown(path), ec.message()));
  return {};
}

platform::Error WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Error::New(fmt::format("write {}: {}", Shown(path), std::strerror(errno)));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

platform::Error BadArchive(std::string message) {
  return platform::Error::WithKind(std::string(kBadArchive), std::move(message));
}

platform::Error ExtractFile(zip_t* za, zip_uint64_t index, const std::string& path, mode_t perm,
                            std::uint64_t recordedSize) {
  if (platform::Error err = MakeFolders(std::filesystem::path(path).parent_path().string()); err) {
    return err;
  }
  platform::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!out.valid()) {
    return platform::Error::New(fmt::format("open {}: {}", Shown(path), std::strerror(errno)));
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(za, index, 0),
                                                        zip_fclose);
  if (!in) return BadArchive(fmt::format("open zip entry {}: {}", Shown(path), zip_strerror(za)));
  char buf[64 * 1024];
  std::uint64_t written = 0;
  for (;;) {
    // libzip compares the CRC-32 once the data has been read to its end and
    // then fails the read.
    const zip_int64_t n = zip_fread(in.get(), buf, sizeof(buf));
    if (n < 0) {
      return BadArchive(
          fmt::format("read zip entry {}: {}", Shown(path), zip_file_strerror(in.get())));
    }
    if (n == 0) break;
    // The sizes were checked against the limits before anything was written;
    // data beyond its recorded size would slip past that check.
    written += static_cast<std::uint64_t>(n);
    if (written > recordedSize) {
      return BadArchive(fmt::format("read zip entry {}: data longer than its recorded {} bytes",
                                    Shown(path), recordedSize));
    }
    if (platform::Error err = WriteAll(out.get(), buf, static_cast<size_t>(n), path); err) return err;
  }
  // A write-back failure shows only at the close.
  if (const int err = out.Close(); err != 0) {
    return platform::Error::New(fmt::format("close {}: {}", Shown(path), std::strerror(err)));
  }
  return {};
}

// The file system that will hold `dir`: that of its nearest existing folder.
platform::Result<struct statvfs> FileSystemOf(std::filesystem::path dir) {
  for (;;) {
    if (dir.empty()) dir = ".";
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) == 0) return vfs;
    if (errno != ENOENT || !dir.has_relative_path()) {
      return platform::Fail(platform::PathError("statfs", dir.string(), errno));
    }
    dir = dir.parent_path();
  }
}

// The recorded size of every entry (0 for folders), checked before anything
// is written: in total at most `maxBytes`, and within the free space of the
// target file system, counting whole blocks.
platform::Result<std::vector<std::uint64_t>> CheckExpansion(zip_t* za, zip_int64_t count,
                                                            const std::string& inputFile,
                                                            const std::string& outputDir,
                                                            std::uint64_t maxBytes) {
  auto vfs = FileSystemOf(outputDir);
  if (!vfs) return platform::Fail(vfs.error());
  const std::uint64_t block = vfs->f_frsize != 0 ? vfs->f_frsize : 4096;
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  std::uint64_t need = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return platform::Fail(BadArchive(fmt::format("read zip entry {}: {}", i, zip_strerror(za))));
    }
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    const bool dir = ModeOf(za, index, name != nullptr ? name : "").is_dir;
    const std::uint64_t size = dir ? 0 : st.size;
    sizes.push_back(size);
    // Checked step by step so that no sum can wrap around.
    if (size > maxBytes - total) {
      return platform::Fail(BadArchive(fmt::format(
          "{}: entries expand to more than the limit of {} bytes", inputFile, maxBytes)));
    }
    total += size;
    need += dir ? block : (size + block - 1) / block * block;
  }
  const std::uint64_t free = std::uint64_t{vfs->f_bavail} * block;
  if (need > free) {
    return platform::Fail(
        platform::Error::New(fmt::format("{}: entries need {} bytes, but {} has only {} bytes free",
                                         inputFile, need, outputDir, free)));
  }
  return sizes;
}

// Opens the archive without following a link or waiting on a pipe.
std::pair<zip_t*, platform::Error> OpenArchive(const std::string& inputFile) {
  auto opened = platform::OpenRegularNoFollow(inputFile, "open zip archive");
  if (!opened) return {nullptr, opened.error()};
  int code = 0;
  zip_t* za = zip_fdopen(opened->get(), 0, &code);
  if (za != nullptr) {
    (void)opened->release();  // the archive owns it now
    return {za, platform::Error()};
  }
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string message = fmt::format("open zip archive {}: {}", inputFile, zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return {nullptr, BadArchive(std::move(message))};
}

}  // namespace

UnzipResult unzip(const std::string& inputFile, const std::string& outputDir) {
  return unzip(inputFile, outputDir, kMaxUnzippedBytes);
}

UnzipResult unzip(const std::string& inputFile, const std::string& outputDir,
                  std::uint64_t maxBytes) {
  std::vector<std::string> written;
  auto [opened, openErr] = OpenArchive(inputFile);
  if (openErr) return {std::move(written), std::move(openErr)};
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(opened, zip_discard);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  auto sizes = CheckExpansion(za.get(), count, inputFile, outputDir, maxBytes);
  if (!sizes) return {std::move(written), sizes.error()};
  const std::string prefix = platform::CleanPath(outputDir) + kSeparator;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      return {std::move(written),
              BadArchive(fmt::format("read zip entry {}: {}", i, zip_strerror(za.get())))};
    }
    const std::string name = raw;
    const std::string path = JoinClean(outputDir, name);
    if (!path.starts_with(prefix)) {
      return {std::move(written), BadArchive(fmt::format("{}: illegal file path", Shown(path)))};
    }
    written.push_back(path);
    const EntryMode mode = ModeOf(za.get(), index, name);
    platform::Error err = mode.is_dir ? MakeFolders(path)
                                      : ExtractFile(za.get(), index, path, mode.perm,
                                                    (*sizes)[static_cast<size_t>(i)]);
    if (err) return {std::move(written), std::move(err)};
  }
  return {std::move(written), platform::Error()};
}

}  // namespace previews
