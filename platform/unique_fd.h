// An owned file descriptor: closed when its owner goes, moved but never
// copied, so that no descriptor is closed twice or left open on an early
// return. A bare int descriptor elsewhere in the code never owns.
//
// Threads: one owner at a time; get() may be read by others while the owner
// keeps it open.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor now and gives close's errno (0 when it went well),
  // for a written file whose write-back failure shows only at its close. The
  // descriptor is gone either way.
  int Close() {
    const int fd = release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

  // Closes the descriptor held (its close error is of no use to anyone: the
  // descriptor is gone either way) and takes `fd` instead. Given the
  // descriptor it already holds, it keeps it open: closing it would leave a
  // number that the next open may hand to another file.
  void reset(int fd = -1) {
    if (fd == fd_) return;
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace platform
