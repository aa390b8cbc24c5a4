// The local HTTP server of the preview site on cpp-httplib.
//
// Every connection runs on a thread of its own, so that any number of open
// reload streams never starve page requests. The server sets no time-outs of
// its own: an idle keep-alive connection stays open until its client or the
// server ends it. Requests go to one handler (the request-log wrapper around
// the route table); `Request::target` is the raw request target.
//
// A handler that holds its response open (the reload stream) reaches its
// connection through CurrentConnection, to learn when the client has gone.
//
// Threads: Serve blocks its caller until Stop; Stop may be called from any
// thread and waits until every connection thread has finished.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "previews/file_handler.h"

namespace previews {

// The connection of the request that the calling thread is handling.
class Connection {
 public:
  Connection(int sock, int stopFd) : sock_(sock), stopFd_(stopFd) {}

  // Waits until the client has closed its side (or reset the connection),
  // the server stops, or `cancelFd` (an eventfd, -1 for none) is signalled.
  // Bytes the client sends meanwhile are read and dropped.
  void WaitClosed(int cancelFd) const;

  // Waits until the socket can take more bytes; false on time-out, failure
  // or server stop.
  bool WaitWritable(std::chrono::milliseconds timeout) const;

  // The connection is closed after the current response.
  void CloseAfterResponse() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }

 private:
  const int sock_;
  const int stopFd_;
  std::atomic<bool> closeAfter_{false};
};

// Null outside a connection thread of an HTTPServer.
Connection* CurrentConnection();

// A route table of exact and subtree patterns: a pattern ending in "/"
// matches every path below it, any other pattern only itself; the longest
// matching pattern wins, and a subtree's root named without its trailing "/"
// is redirected to it. Paths are matched in their percent-decoded form.
class Router {
 public:
  void Handle(std::string pattern, HTTPHandler handler);
  // False when no pattern matches.
  bool Dispatch(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::map<std::string, HTTPHandler> exact_;
  std::vector<std::pair<std::string, HTTPHandler>> subtrees_;  // longest first
};

// The request-log wrapper: traces "Received Request: %s %s" and passes the
// request on.
HTTPHandler logHandler(HTTPHandler next);

class HTTPServer {
 public:
  explicit HTTPServer(HTTPHandler handler);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds `host`:`port` (port 0 picks a free one); gives the bound port.
  platform::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop; gives the error that ended it.
  platform::Error Serve();
  void Stop();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace previews
