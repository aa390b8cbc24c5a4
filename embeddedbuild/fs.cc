#include "embeddedbuild/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fsutil.h"

namespace embeddedbuild {

platform::Error pathError(std::string_view op, std::string_view path, int err) {
  return platform::PathError(op, path, err);
}

platform::Error statPath(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return pathError("stat", path, errno);
  return {};
}

bool pathMayExist(const std::string& path) {
  struct stat st;
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

namespace {

platform::Error notRegular(const std::string& path) {
  return platform::Error::WithKind(std::string(kNotRegular),
                                   fmt::format("open {}: not a regular file", path));
}

}  // namespace

platform::Result<platform::UniqueFd> openRegular(const std::string& path) {
  // The query comes first because opening a device or a socket can itself
  // wait or fail in ways that would hide what the path is.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return platform::Fail(notRegular(path));
  }
  // Non-blocking, in case a pipe took the file's place since the query.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return platform::Fail(pathError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return platform::Fail(notRegular(path));
  }
  return fd;
}

platform::FileRead readOf(int fd, const platform::FileState& opened) {
  const std::optional<platform::FileState> after = platform::FileStateOfFd(fd);
  return platform::FileRead{opened, after.has_value() && *after == opened};
}

platform::Result<std::string> readRegularFile(const std::string& path, std::size_t max_bytes,
                                              const std::function<bool(std::string_view)>& enough,
                                              platform::FileRead* read) {
  auto fd = openRegular(path);
  if (!fd) return platform::Fail(fd.error());
  std::optional<platform::FileState> opened;
  if (read != nullptr && !(opened = platform::FileStateOfFd(fd->get()))) {
    return platform::Fail(pathError("stat", path, errno));
  }
  std::string data;
  // Most pages are a few KiB: a small buffer on the stack costs no
  // allocation per piece.
  char buf[16384];
  for (;;) {
    // One byte beyond the limit tells a file of exactly max_bytes from a
    // longer one.
    std::size_t room = max_bytes - std::min(max_bytes, data.size());
    std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(pathError("read", path, errno));
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > max_bytes) {
      return platform::Fail(platform::Error::New(
          fmt::format("read {}: file is larger than {} bytes", path, max_bytes)));
    }
    if (n == 0 || (enough && enough(data))) break;
  }
  if (read != nullptr) *read = readOf(fd->get(), *opened);
  return data;
}

namespace {

bool isBelow(std::string_view path, std::string_view floor) {
  if (floor == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > floor.size() && path.starts_with(floor) && path[floor.size()] == '/';
}

}  // namespace

platform::Error mkdirAll(const std::string& path, mode_t mode, std::string_view floor) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  if (!floor.empty() && !isBelow(path, floor)) return pathError("stat", path, errno);
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (platform::Error err = mkdirAll(path.substr(0, slash), mode, floor)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another task may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

}  // namespace embeddedbuild
