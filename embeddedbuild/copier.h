// A pool of threads that copies files for one build.
//
// Every copied file is flushed to stable storage, and a flush waits for the
// disk; done one after another, those waits make up most of a build on a
// real disk. The pool overlaps them: the walkers hand each copy to the pool
// and go on, and the build waits for the pool before it writes the manifest.
// Submit and failed may be called from any thread; Wait once, by the owner,
// after every submitter is done.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace embeddedbuild {

class FileCopier {
 public:
  explicit FileCopier(unsigned workers);
  ~FileCopier();
  FileCopier(const FileCopier&) = delete;
  FileCopier& operator=(const FileCopier&) = delete;

  // Queues a copyFile of src to dst.
  void Submit(std::string src, std::string dst);
  // The first copy failure so far (empty when none), so that a walker can
  // stop early.
  platform::Error failed() const;
  // Waits for every queued copy and gives the first failure.
  platform::Error Wait();

 private:
  void work();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> jobs_;  // guarded by mu_
  bool closing_ = false;                                  // guarded by mu_
  platform::Error first_;                                 // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace embeddedbuild
