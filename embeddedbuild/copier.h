// A pool of threads that copies files for one build.
//
// Every copied file is flushed to stable storage, and a flush waits for the
// disk; done one after another, those waits make up most of a build on a
// real disk. The pool overlaps them: the walkers hand each copy to the pool
// and go on, and wait for their copies before they end.
//
// The copies are not flushed to stable storage one by one: the build folder
// is a temporary folder, made anew at each start and removed at the end, so
// a flush buys nothing that a crash would not take away with the folder,
// and on ext4 it was 80% of the copy threads' time (bench/README.md). A
// failed write still shows at the write or at the close.
//
// With a history of the build before in the same folder (build_record.h),
// Submit keeps a file whose source is unchanged without queueing anything,
// and every copy goes to a new name and then replaces its destination.
// Every file kept or copied complete is noted in the history's record.
//
// Copies come in groups, one per submitter (a locale task, the static copy).
// A group fails with its earliest failed copy in the order of submission, as
// if it had copied one file after another and stopped there; its later
// copies are then skipped. Other groups are not affected. When the machine
// gives the pool no thread at all, Submit copies on the calling thread.
//
// Each group has one submitter thread, which calls Submit, failed and Wait
// for it; a group must outlive its copies (Wait for it before it goes). The
// destructor waits for every queued copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace embeddedbuild {

class BuildHistory;

class FileCopier {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The copies of one submitter.
  class Group {
   public:
    Group() = default;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

   private:
    friend class FileCopier;
    std::size_t submitted_ = 0;      // guarded by the copier's mu_
    std::size_t pending_ = 0;        // guarded by the copier's mu_
    std::size_t failed_at_ = kNone;  // guarded by the copier's mu_
    std::size_t failed_mark_ = 0;    // guarded by the copier's mu_
    platform::Error failure_;        // guarded by the copier's mu_
    // Set once failure_ is, so that a walker asks without the lock.
    std::atomic<bool> has_failed_{false};
  };

  // What became of a group's copies.
  struct Outcome {
    platform::Error error;  // empty when every copy succeeded
    std::size_t mark = 0;   // the failed copy's mark
  };

  // Starts up to `workers` threads, as many as the machine gives. Other
  // failures than a refused thread propagate, with no thread left running.
  // Folders are made only below `floor` (a build folder that must exist;
  // empty: anywhere). Once a stop is asked for on `buildStop`, every copy that
  // has not begun fails with buildStopped's error. `history` (may be null)
  // must outlive the copier.
  explicit FileCopier(unsigned workers, std::string floor = {}, std::stop_token buildStop = {},
                      const BuildHistory* history = nullptr);
  ~FileCopier();
  FileCopier(const FileCopier&) = delete;
  FileCopier& operator=(const FileCopier&) = delete;

  // Queues a copyFile of src to dst as g's next copy. `mark` is any number
  // the submitter chooses; it comes back with the copy's failure.
  // `knownUnchanged` is passed on to BuildHistory::keeps.
  void Submit(Group& g, std::string src, std::string dst, std::size_t mark = 0,
              bool knownUnchanged = false);
  // g's failure so far (empty when none), so that a walker can stop early.
  platform::Error failed(const Group& g) const;
  // Waits for g's copies.
  Outcome Wait(Group& g);
  // The threads the pool got; 0 means every copy runs on its submitter.
  std::size_t workers() const { return threads_.size(); }
  const std::string& floor() const { return floor_; }
  const std::stop_token& stopToken() const { return stop_; }
  const BuildHistory* history() const { return history_; }

 private:
  struct Job {
    Group* group;
    std::size_t position;  // among the group's copies
    std::size_t mark;
    std::string src, dst;
  };
  void work();
  void run(Job& job);
  void stop();

  const std::string floor_;
  const std::stop_token stop_;
  const BuildHistory* const history_;
  mutable std::mutex mu_;
  std::condition_variable queued_;  // a job was queued, or the pool closes
  std::condition_variable done_;    // a group's last pending copy ended
  std::deque<Job> jobs_;            // guarded by mu_
  bool closing_ = false;            // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace embeddedbuild
