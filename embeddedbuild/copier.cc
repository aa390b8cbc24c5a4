#include "embeddedbuild/copier.h"

#include <system_error>

#include "embeddedbuild/build_record.h"
#include "embeddedbuild/copy.h"
#include "embeddedbuild/fs.h"
#include "embeddedbuild/threads.h"

namespace embeddedbuild {

FileCopier::FileCopier(unsigned workers, std::string floor, std::stop_token buildStop,
                       const BuildHistory* history)
    : floor_(floor.empty() ? std::string() : platform::CleanPath(floor)),
      stop_(std::move(buildStop)),
      history_(history) {
  threads_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) threads_.push_back(startThread([this] { work(); }));
  } catch (const std::system_error&) {
    // The machine gives no more threads; the pool makes do with those it has.
  } catch (...) {
    // The workers wait for work or for closing; without the close, joining
    // them here would wait for ever.
    stop();
    throw;
  }
}

FileCopier::~FileCopier() { stop(); }

void FileCopier::stop() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_.notify_all();
  threads_.clear();  // joins
}

void FileCopier::Submit(Group& g, std::string src, std::string dst, std::size_t mark,
                        bool knownUnchanged) {
  if (history_ != nullptr && history_->keeps(src, dst, knownUnchanged)) return;
  Job job;
  {
    std::lock_guard lock(mu_);
    job = Job{&g, g.submitted_++, mark, std::move(src), std::move(dst)};
    ++g.pending_;
    if (!threads_.empty()) {
      jobs_.push_back(std::move(job));
      queued_.notify_one();
      return;
    }
  }
  run(job);
}

platform::Error FileCopier::failed(const Group& g) const {
  if (!g.has_failed_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  return g.failure_;
}

FileCopier::Outcome FileCopier::Wait(Group& g) {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return g.pending_ == 0; });
  return Outcome{g.failure_, g.failed_mark_};
}

void FileCopier::run(Job& job) {
  Group& g = *job.group;
  bool skip;
  {
    std::lock_guard lock(mu_);
    // The group stopped at an earlier copy; as it would have copying one
    // file after another, it makes none after it.
    skip = g.failed_at_ < job.position;
  }
  platform::Error err;
  if (!skip) {
    err = buildStopped(stop_);
    platform::FileRead read;
    if (!err && history_ != nullptr && history_->reusing()) {
      err = replaceFile(job.src, job.dst, *history_, floor_, &read);
    } else if (!err) {
      err = copyFile(job.src, job.dst, floor_, /*flush=*/false, &read);
    }
    if (!err && history_ != nullptr) history_->noteFile(job.dst, job.src, &read);
  }
  std::lock_guard lock(mu_);
  if (err && job.position < g.failed_at_) {
    g.failed_at_ = job.position;
    g.failed_mark_ = job.mark;
    g.failure_ = std::move(err);
    g.has_failed_.store(true, std::memory_order_release);
  }
  if (--g.pending_ == 0) done_.notify_all();
}

void FileCopier::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run(job);
  }
}

}  // namespace embeddedbuild
