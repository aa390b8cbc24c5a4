#include "embeddedbuild/copier.h"

#include "embeddedbuild/copy.h"

namespace embeddedbuild {

FileCopier::FileCopier(unsigned workers) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

FileCopier::~FileCopier() { Wait(); }

void FileCopier::Submit(std::string src, std::string dst) {
  {
    std::lock_guard lock(mu_);
    jobs_.emplace_back(std::move(src), std::move(dst));
  }
  cv_.notify_one();
}

platform::Error FileCopier::failed() const {
  std::lock_guard lock(mu_);
  return first_;
}

platform::Error FileCopier::Wait() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  threads_.clear();  // joins
  std::lock_guard lock(mu_);
  return first_;
}

void FileCopier::work() {
  for (;;) {
    std::pair<std::string, std::string> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // After a failure the build is lost; skip what is left.
      if (first_) continue;
    }
    platform::Error err = copyFile(job.first, job.second);
    if (err) {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::move(err);
    }
  }
}

}  // namespace embeddedbuild
