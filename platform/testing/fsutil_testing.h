// Test helper: uses up the process's file descriptors for as long as it
// lives, under a soft limit lowered for the purpose, so that the next open
// fails with "too many open files".
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace platform::testing {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    if (low.rlim_cur > 1024) low.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  std::size_t held() const { return held_.size(); }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

}  // namespace platform::testing
