// One worker of the server (worker_pool.h starts and hands out workers): its
// epoll set, the batch of ready events it is going through, and the
// connections it serves.
//
// Threads and locks: `waiting`, `freeAt` and `conns` are guarded by the
// server's lock (ServerCore::mu); the rest is the worker's own thread's.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <unordered_set>

#include "platform/unique_fd.h"

namespace previews::http {

struct OpenConnection;

struct Worker {
  explicit Worker(bool extra) : extra(extra) {}
  const bool extra;  // started for want of a free worker; ends when idle
  platform::UniqueFd epoll;
  static constexpr int kBatch = 64;
  epoll_event batch[kBatch];
  int next = 0;
  int count = 0;
  // Its own thread's: the connection it is serving, and whether that
  // connection's handler holds its request (the worker has left the rest).
  OpenConnection* current = nullptr;
  bool held = false;
  // Guarded by the server's lock:
  bool waiting = false;    // waiting on one client; gets no connection
  std::size_t freeAt = 0;  // its place among the free workers, when not waiting
  std::unordered_set<OpenConnection*> conns;
};

}  // namespace previews::http
