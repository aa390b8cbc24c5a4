/*
 * Turns a struct stat, from fstat on an open descriptor or lstat on a path, into a FileState. The
 * mode is split into its type bits and its twelve permission and special bits, and each of the two
 * timespecs becomes a single nanosecond count.
 */
#include "platform/file_state.h"

#include <sys/stat.h>

namespace platform {
namespace {

// Seconds times 1e9 plus the nanoseconds; for example, 2 s and 5 ns give 2000000005.
std::int64_t nanosOf(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

FileState FileStateOf(const struct stat& st) {
  return FileState{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint32_t>(st.st_mode & S_IFMT),
                   static_cast<std::uint32_t>(st.st_mode & 07777),
                   static_cast<std::int64_t>(st.st_size),
                   nanosOf(st.st_mtim),
                   nanosOf(st.st_ctim)};
}

std::optional<FileState> FileStateOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileStateOf(st);
}

std::optional<FileState> FileStateOfPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStateOf(st);
}

}  // namespace platform
