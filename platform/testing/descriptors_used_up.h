// Test helper: uses up the process's file descriptors for as long as it
// lives, under a soft limit lowered for the purpose, so that the next open
// fails with "too many open files".
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace platform::testing {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    if (low.rlim_cur > 1024) low.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))).valid();) {
      held_.push_back(std::move(fd));
    }
  }
  ~DescriptorsUsedUp() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  std::size_t held() const { return held_.size(); }

 private:
  rlimit old_{};
  std::vector<UniqueFd> held_;
};

}  // namespace platform::testing
