/*
 * Builds the server from a shared core, a connection loop and a worker pool, and forwards
 * HTTPServer's calls to them through a shared Impl. Serve marks the server as serving and starts
 * the reaper and the workers, then accepts until the Acceptor returns. After that it ends the
 * workers, joins the reaper and closes every connection. Stop wakes Serve through stopFd and waits
 * for closeAll to clear serving_.
 */
#include "previews/httpserver/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "previews/httpserver/acceptor.h"
#include "previews/httpserver/connection_loop.h"
#include "previews/httpserver/listener.h"
#include "previews/httpserver/open_connection.h"
#include "previews/httpserver/open_stream.h"
#include "previews/httpserver/reaper.h"
#include "previews/httpserver/server_core.h"
#include "previews/httpserver/worker_pool.h"

namespace previews {

using namespace http;

// The server's pieces, put together: Serve's thread accepts, the workers
// serve, the reaper watches the time; Stop ends them all.
class HTTPServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // The loop and the pool call each other; the loop only keeps the pool's
  // address until Serve.
  explicit Impl(HTTPHandler handler)
      : core_(std::move(handler)), loop_(core_, pool_), pool_(core_, loop_) {}

  // These fields are written without core_.mu, so they must be set before Serve.
  void SetLimits(std::size_t maxConnections, std::chrono::milliseconds headTimeout,
                 std::chrono::milliseconds stalledClient) {
    core_.maxConnections = maxConnections;
    core_.headTimeout = headTimeout;
    core_.stalledClient = stalledClient;
  }

  platform::Result<int> Bind(const std::string& host, int port) {
    platform::Result<Listener> l = listenOn(host, port);
    if (!l) return platform::Fail(std::move(l.error()));
    std::lock_guard lock(core_.mu);
    listeners_.push_back(std::move(l->sock));
    return l->port;
  }

  platform::Error Serve() {
    std::vector<int> socks;
    {
      std::lock_guard lock(core_.mu);
      // A second Serve, or a Serve after Stop, returns at once without touching the listeners.
      if (core_.stopping.load() || serving_) return platform::Error::New("http: Server closed");
      serving_ = true;
      for (const platform::UniqueFd& s : listeners_) socks.push_back(s.get());
    }
    core_.owner = weak_from_this();
    // A cap of 0 means "not set", so it takes the default from the descriptor limit.
    if (core_.maxConnections == 0) core_.maxConnections = connectionCapFromLimit();
    // The reaper holds a shared_ptr, so Impl outlives the thread even if the HTTPServer goes away
    // first.
    std::thread reaper([self = shared_from_this()] { runReaper(self->core_); });
    bool started;
    {
      std::lock_guard lock(core_.mu);
      started = pool_.StartLocked();
    }
    // ok tells a stop apart from an accept failure.
    const bool ok = started && Acceptor(core_, pool_, loop_).Run(socks);
    // The workers are ended before the reaper is joined and before closeAll, so no worker still
    // uses a connection when it is closed.
    endAll();
    reaper.join();
    closeAll();
    if (!started) return platform::Error::New("http: no thread could be started to serve with");
    if (ok) return platform::Error::New("http: Server closed");
    return platform::Error::New("http: accept failed");
  }

  void Stop() {
    std::uint64_t one = 1;
    (void)!::write(core_.stopFd.get(), &one, sizeof one);
    endAll();
    std::unique_lock lock(core_.mu);
    // If Serve never ran, serving_ is already false and this returns at once.
    core_.cv.wait(lock, [&] { return !serving_; });
  }

 private:
  // Ends every worker: wakes those waiting on a socket, then waits for them.
  void endAll() {
    {
      std::lock_guard lock(core_.mu);
      core_.stopping.store(true);
      // Shutting down each socket wakes the workers that are blocked on it.
      for (const auto& [sock, c] : core_.conns.allLocked()) ::shutdown(sock, SHUT_RDWR);
    }
    core_.cv.notify_all();
    pool_.WaitEnded();
  }

  // The workers are gone: the streams end here, before their sockets close.
  void closeAll() {
    std::vector<std::shared_ptr<OpenConnection>> open;
    {
      std::lock_guard lock(core_.mu);
      for (const auto& [sock, c] : core_.conns.allLocked()) open.push_back(c);
    }
    std::vector<std::function<void()>> ends;
    for (const auto& c : open) {
      // Each stream's end callback is collected here and run at the end, after core_.mu is
      // released.
      if (auto end = endStream(*c)) ends.push_back(std::move(end));
    }
    {
      std::lock_guard lock(core_.mu);
      core_.conns.ClearLocked();
      pool_.ClearLocked();
      listeners_.clear();
      serving_ = false;
    }
    for (const auto& end : ends) end();
    core_.cv.notify_all();
  }

  // The declaration order sets the construction order: core_ comes first because the two members
  // after it take it.
  ServerCore core_;
  ConnectionLoop loop_;
  WorkerPool pool_;
  // Guarded by core_.mu:
  std::vector<platform::UniqueFd> listeners_;
  // Stays true from the start of Serve until closeAll, and Stop waits on it.
  bool serving_ = false;
};

HTTPServer::HTTPServer(HTTPHandler handler) : impl_(std::make_shared<Impl>(std::move(handler))) {}

// Destroying the server while Serve runs waits for Serve to finish closing.
HTTPServer::~HTTPServer() { Stop(); }

platform::Result<int> HTTPServer::Bind(const std::string& host, int port) {
  return impl_->Bind(host, port);
}

platform::Error HTTPServer::Serve() { return impl_->Serve(); }

void HTTPServer::Stop() { impl_->Stop(); }

void HTTPServer::SetLimits(std::size_t maxConnections, std::chrono::milliseconds headTimeout,
                           std::chrono::milliseconds stalledClient) {
  impl_->SetLimits(maxConnections, headTimeout, stalledClient);
}

}  // namespace previews
