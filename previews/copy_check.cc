/*
 * Holds the build's kept copies and the repository against what a build saw, on a thread of its
 * own at the lowest priority. SameFile compares one copy with its source by type, permission bits
 * and bytes. Pass takes a fresh snapshot, diffs it against the one given, and adds each recorded
 * copy whose source read was not steady or no longer matches. Start loops over passes on a
 * jthread, pausing between them, and hands the first non-empty result to the found queue before
 * ending; Stop and the destructor stop the thread and join it.
 */
#include "previews/copy_check.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "embeddedbuild/build_record.h"
#include "platform/fsutil.h"
#include "platform/unique_fd.h"
#include "previews/build_snapshot.h"

namespace previews {
namespace {

// The calling thread yields to every other thread of the machine, yet
// still gets on where the machine is never idle (SCHED_IDLE would not).
void lowestPriority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

// A pipe or a device where the file was must not hold the check. A source
// is read through its links, as the build reads it.
platform::UniqueFd openToCompare(const std::string& path, int flags = 0) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO sits at the path.
  return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
}

}  // namespace

bool SameFile(const std::string& src, const std::string& copy, const std::stop_token& stop) {
  platform::UniqueFd a = openToCompare(src);
  // O_NOFOLLOW makes a symlink standing where the copy should be fail the open, so it never counts
  // as the same file.
  platform::UniqueFd b = openToCompare(copy, O_NOFOLLOW);
  if (!a.valid() || !b.valid()) return false;
  struct stat sa {}, sb {};
  if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  // The mask 07777 takes the permission bits plus setuid, setgid and sticky; unequal sizes settle
  // the question without reading.
  if ((sa.st_mode & 07777) != (sb.st_mode & 07777) || sa.st_size != sb.st_size) return false;
  static constexpr std::size_t kPiece = 64 * 1024;
  auto bufA = std::make_unique<char[]>(kPiece);
  auto bufB = std::make_unique<char[]>(kPiece);
  for (;;) {
    // A stop ends the pass without a finding.
    if (stop.stop_requested()) return true;
    const ssize_t n = ::read(a.get(), bufA.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // At the source's end the copy must have no byte left, which catches a copy that grew after
    // fstat.
    if (n == 0) return ::read(b.get(), bufB.get(), 1) == 0;
    // The copy is read until it holds as many bytes as this piece of the source, so the two
    // buffers stay aligned even when reads come back short.
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::read(b.get(), bufB.get() + got, static_cast<std::size_t>(n - got));
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(bufA.get(), bufB.get(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

bool BuiltAsItIs(const embeddedbuild::BuildRecord& built, const std::string& buildDir,
                 const std::string& repoDir, const std::string& path) {
  if (path == repoDir || !platform::PathWithin(repoDir, path)) return false;
  // Pages and static files are copied to their place below the repository.
  const std::string rel = path.substr(repoDir.size() + 1);
  bool held = false;
  // The copy is compared only when the record names this very path as the source of rel.
  if (const std::string* src = built.SourceOf(rel); src != nullptr && *src == path) {
    if (!SameFile(path, buildDir + "/" + rel)) return false;
    held = true;
  }
  if (const embeddedbuild::FrontMatter* page = built.PageOf(path)) {
    const std::optional<embeddedbuild::FrontMatter> now = embeddedbuild::ReadPageFrontMatter(path);
    if (!now || !(*now == *page)) return false;
    held = true;
  }
  // True only when at least one of the two checks applied and passed.
  return held;
}

CopyCheck::CopyCheck(std::chrono::milliseconds pause)
    : pause_(pause), found_(std::make_shared<platform::Queue<Found>>(1)) {}

CopyCheck::~CopyCheck() { Stop(); }

std::vector<std::string> CopyCheck::Pass(const embeddedbuild::BuildRecord* built,
                                         const BuildSnapshot& saw, const std::string& buildDir,
                                         const std::string& contentSpecPath,
                                         const std::vector<std::string>& tops,
                                         const std::stop_token& stop) {
  const BuildSnapshot now =
      BuildSnapshot::Take(contentSpecPath, tops, DigestLimits{.files = 0, .bytes = 0}, stop);
  if (stop.stop_requested()) return {};
  std::vector<std::string> differ = now.DiffersFrom(saw);
  if (built == nullptr) return differ;
  built->ForEachCopy([&](const std::string& rel, const std::string& src) {
    if (stop.stop_requested()) return;
    const platform::FileRead* read = built->ReadOf(src);
    const bool steady = read != nullptr && read->steady;
    if (!steady || !SameFile(src, buildDir + "/" + rel, stop)) differ.push_back(src);
  });
  if (stop.stop_requested()) return {};
  // A source may appear both in the snapshot difference and among the copies, or be copied to
  // several places; sort and unique leave each path once.
  std::sort(differ.begin(), differ.end());
  differ.erase(std::unique(differ.begin(), differ.end()), differ.end());
  return differ;
}

void CopyCheck::Start(std::shared_ptr<const embeddedbuild::BuildRecord> built,
                      const BuildSnapshot& saw, std::string buildDir, std::string contentSpecPath,
                      std::vector<std::string> tops) {
  Stop();
  auto done = std::make_shared<std::atomic<bool>>(false);
  done_ = done;
  thread_ = std::jthread([this, done, built = std::move(built), &saw, buildDir = std::move(buildDir),
                          spec = std::move(contentSpecPath),
                          tops = std::move(tops)](std::stop_token stop) {
    lowestPriority();
    std::mutex mu;
    std::condition_variable_any wake;
    std::chrono::milliseconds pause = pause_;
    for (;;) {
      {
        std::unique_lock lock(mu);
        // The predicate never holds, so the wait returns false both at the timeout and on a stop
        // request, and the stop check tells them apart; nothing notifies this local condition
        // variable, so only a stop cuts the pause short.
        if (wake.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested()) break;
      }
      const auto began = std::chrono::steady_clock::now();
      std::vector<std::string> differ = Pass(built.get(), saw, buildDir, spec, tops, stop);
      if (stop.stop_requested()) break;
      if (!differ.empty()) {
        // A finding ends the thread: at most one result per Start.
        found_->TrySend(Found{std::move(differ)});
        break;
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      // With the default 2000 ms, a pass of 300 ms keeps the pause at 2000 ms, while one of 800 ms
      // raises it to 3200 ms.
      pause = std::max(pause_, 4 * took);
    }
    // Set however the loop ends, so running turns false once the thread is done.
    done->store(true);
  });
}

void CopyCheck::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  done_.reset();
}

void CopyCheck::RequestStop() {
  if (thread_.joinable()) thread_.request_stop();
}

bool CopyCheck::running() const {
  // False after Stop (done_ cleared), after a pass that found something or a stop (done set), and
  // as soon as a stop has been requested.
  return done_ != nullptr && !done_->load() && !thread_.get_stop_token().stop_requested();
}

}  // namespace previews
