// The interrupt task and the signals that end the tool.
#include "previews/interrupt.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "previews/descriptors.h"

namespace previews {
namespace {

namespace log = platform::log;

// The signals that end the tool: the console interrupt, and the requests to
// end that a session manager or a closed terminal send.
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

using Failures = std::vector<std::pair<std::string, platform::Error>>;

// The writer of an ending run's lines. Standard output may be blocked (a
// pager that does not read, a full pipe), and with it every writer that
// holds the logger's lock: the lines are written by a thread of their own,
// started when the interrupt is armed (an ending run may get no new thread),
// which the interrupt task waits for only briefly. Once told to begin, the
// logger hears that thread alone, so nothing of the run that goes on
// meanwhile is printed. Guarded by mu.
class EndingLog {
 public:
  // Starts the thread; false when the machine gives none.
  static bool start(const std::shared_ptr<EndingLog>& self) {
    try {
      std::thread([self] { self->run(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Silences every other writer, waiting at most `limit` for it.
  void silenceOthers(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    begun_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [this] { return silenced_; });
  }
  // Writes the folders that stayed, waiting at most `limit` for the lines.
  void write(Failures failures, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    failures_ = std::move(failures);
    haveFailures_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [this] { return written_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return begun_; });
    lock.unlock();
    log::OnlyFromThisThread();
    lock.lock();
    silenced_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return haveFailures_; });
    Failures failures = std::move(failures_);
    lock.unlock();
    for (const auto& [dir, err] : failures) {
      log::Err().Err(err).Msg(
          fmt::format("Error cleaning temp directory. Please delete manually: [{}]", dir));
    }
    lock.lock();
    written_ = true;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool begun_ = false;
  bool silenced_ = false;
  bool haveFailures_ = false;
  bool written_ = false;
  Failures failures_;
};

// The process's interrupt: the run it ends, the task that waits for the
// signals, and what that task has begun. One object, as the signals are the
// process's; a run is armed by its Serve and disarmed when destroyed.
class Interrupt {
 public:
  void Arm(Interruptible* run) {
    {
      std::lock_guard lock(mu_);
      armed_ = run;
    }
    std::call_once(taskStarted_, [this] {
      auto writer = std::make_shared<EndingLog>();
      if (EndingLog::start(writer)) endingLog_ = std::move(writer);
      std::thread([this] { task(); }).detach();
    });
  }
  void Disarm(Interruptible* run) {
    std::lock_guard lock(mu_);
    if (armed_ == run) armed_ = nullptr;
  }
  bool Interrupting() const { return interrupting_.load(); }

 private:
  // Ends the armed run's build at its next file.
  void stopRunningBuild() {
    std::lock_guard lock(mu_);
    if (armed_ != nullptr) armed_->StopBuild();
  }

  // The kernel keeps at most one pending instance of each signal, which
  // makes sigwait the one-slot queue the interrupt is delivered to.
  void task() {
    sigset_t set = interruptSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      interrupting_.store(true);
      // First, so that no request is answered once the signal is in; again
      // below for a listener that the serve loop opened meanwhile.
      shutDownSockets();
      stopRunningBuild();
      if (endingLog_) endingLog_->silenceOthers(std::chrono::milliseconds(100));
      std::lock_guard lock(mu_);
      // Frozen until the process ends, so that the serve loop appends no
      // folder that would then be left behind, and starts no server.
      if (armed_ != nullptr) armed_->FreezeTempDirs();
      shutDownSockets();
      if (armed_ != nullptr) {
        Failures failures = armed_->RemoveFrozenTempDirs();
        if (endingLog_ && !failures.empty()) {
          endingLog_->write(std::move(failures), std::chrono::milliseconds(500));
        }
      }
      // Ends at once, like an exit without deferred steps: the other tasks
      // may still be running, and one may be blocked on standard output, so
      // nothing here waits for its lock. Every log line is flushed as it is
      // written.
      std::_Exit(0);
    }
  }

  std::mutex mu_;
  Interruptible* armed_ = nullptr;  // guarded by mu_
  std::once_flag taskStarted_;
  // Set by the interrupt task as its first step. The serve loop then goes
  // no further (haltIfInterrupted), so that it starts, prints and removes
  // nothing while the interrupt task ends the process.
  std::atomic<bool> interrupting_{false};
  std::shared_ptr<EndingLog> endingLog_;  // set once, before the task starts
};

Interrupt theInterrupt;

}  // namespace

void armInterrupt(Interruptible* run) {
  blockInterruptSignal();
  takeReserve();
  theInterrupt.Arm(run);
}

void disarmInterrupt(Interruptible* run) { theInterrupt.Disarm(run); }

bool interrupted() { return theInterrupt.Interrupting(); }

void haltIfInterrupted() {
  if (!theInterrupt.Interrupting()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void blockInterruptSignal() {
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace previews
