#include "previews/httpserver/worker_pool.h"

#include <errno.h>
#include <sys/epoll.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "previews/httpserver/open_connection.h"
#include "previews/httpserver/server_core.h"

namespace previews::http {

int baseWorkers() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 64u));
}

// A parked request's connection can take bytes: nothing of its answer has
// been written, so registering it anew reports it writable.
void pokeLocked(OpenConnection& c) {
  if (c.home == nullptr) return;
  epoll_event ev{};
  ev.events = kConnEvents;
  ev.data.ptr = &c;
  ::epoll_ctl(c.home->epoll.get(), EPOLL_CTL_MOD, c.fd, &ev);
}

void WorkerPool::ThreadCount::Inc() {
  std::lock_guard lock(mu_);
  ++n_;
}

void WorkerPool::ThreadCount::Dec() {
  {
    std::lock_guard lock(mu_);
    --n_;
  }
  cv_.notify_all();
}

void WorkerPool::ThreadCount::WaitZero() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}

bool WorkerPool::StartLocked() {
  for (int i = 0; i < baseWorkers(); ++i) (void)startWorkerLocked(false);
  return !workers_.empty();
}

Worker* WorkerPool::PickLocked() {
  if (free_.empty()) return startWorkerLocked(true);
  turn_ = (turn_ + 1) % free_.size();
  return free_[turn_];
}

// Out of threads or descriptors for another worker, a new connection waits
// with the worker that has the fewest rather than being refused.
Worker* WorkerPool::LeastBusyLocked() {
  Worker* best = nullptr;
  for (const auto& w : workers_) {
    if (best == nullptr || w->conns.size() < best->conns.size()) best = w.get();
  }
  return best;
}

void WorkerPool::AddLocked(OpenConnection& c, Worker& to) {
  c.home = &to;
  to.conns.insert(&c);
  epoll_event ev{};
  ev.events = kConnEvents;
  ev.data.ptr = &c;
  // Adding reports at once what the socket has already.
  if (::epoll_ctl(to.epoll.get(), EPOLL_CTL_ADD, c.fd, &ev) != 0) core_.conns.DiscardLocked(c);
}

void WorkerPool::Leave(Worker& me) {
  std::lock_guard lock(core_.mu);
  setWaitingLocked(me, true);
  for (auto it = me.conns.begin(); it != me.conns.end();) {
    OpenConnection* c = *it;
    if (c == me.current) {
      ++it;
      continue;
    }
    Worker* to = PickLocked();
    if (to == nullptr) break;  // no thread to be had: the rest wait for this one
    ::epoll_ctl(me.epoll.get(), EPOLL_CTL_DEL, c->fd, nullptr);
    it = me.conns.erase(it);
    AddLocked(*c, *to);
  }
  // The events it took along for connections that have gone are reported
  // again where they went.
  int kept = me.next;
  for (int i = me.next; i < me.count; ++i) {
    auto* c = static_cast<OpenConnection*>(me.batch[i].data.ptr);
    if (c == nullptr || me.conns.contains(c)) me.batch[kept++] = me.batch[i];
  }
  me.count = kept;
}

void WorkerPool::Back(Worker& me) {
  std::lock_guard lock(core_.mu);
  setWaitingLocked(me, false);
}

void WorkerPool::WaitEnded() { threads_.WaitZero(); }

void WorkerPool::ClearLocked() {
  workers_.clear();
  free_.clear();
}

Worker* WorkerPool::startWorkerLocked(bool extra) {
  if (core_.stopping.load()) return nullptr;
  // The thread keeps the server alive until it has ended.
  std::shared_ptr<void> owner = core_.owner.lock();
  if (owner == nullptr) return nullptr;
  auto w = std::make_shared<Worker>(extra);
  w->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!w->epoll) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the stop signal, level-triggered for every worker
  if (::epoll_ctl(w->epoll.get(), EPOLL_CTL_ADD, core_.stopFd.get(), &ev) != 0) return nullptr;
  threads_.Inc();
  try {
    std::thread([this, owner = std::move(owner), w] {
      work(*w);
      threads_.Dec();
    }).detach();
  } catch (const std::system_error&) {
    threads_.Dec();
    return nullptr;
  }
  workers_.push_back(w);
  w->freeAt = free_.size();
  free_.push_back(w.get());
  return w.get();
}

void WorkerPool::setWaitingLocked(Worker& w, bool waiting) {
  if (w.waiting == waiting) return;
  w.waiting = waiting;
  if (waiting) {
    unfreeLocked(w);
  } else {
    w.freeAt = free_.size();
    free_.push_back(&w);
  }
}

void WorkerPool::unfreeLocked(Worker& w) {
  Worker* last = free_.back();
  free_[w.freeAt] = last;
  last->freeAt = w.freeAt;
  free_.pop_back();
}

// An extra worker with no connection ends once enough others are free.
bool WorkerPool::endIdle(Worker& me) {
  std::lock_guard lock(core_.mu);
  if (!me.extra || !me.conns.empty()) return false;
  if (me.waiting || free_.size() <= static_cast<std::size_t>(baseWorkers())) return false;
  auto it =
      std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &me; });
  if (it == workers_.end()) return false;
  // The thread keeps its Worker alive through its own reference.
  unfreeLocked(me);
  workers_.erase(it);
  return true;
}

void WorkerPool::work(Worker& me) {
  for (;;) {
    if (me.next == me.count) {
      me.next = me.count = 0;
      int n = ::epoll_wait(me.epoll.get(), me.batch, Worker::kBatch, me.extra ? 5000 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0 && endIdle(me)) break;
      me.count = std::max(n, 0);
      continue;
    }
    const epoll_event ev = me.batch[me.next++];
    if (ev.data.ptr == nullptr || core_.stopping.load()) break;
    ready_.Serve(me, *static_cast<OpenConnection*>(ev.data.ptr), ev.events);
  }
}

}  // namespace previews::http
