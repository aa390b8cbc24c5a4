// What a preview run keeps for serving: the route table, the HTTP server
// with its task, the queue that the errors ending the run come in on, the
// reload broker, and the console task of the ENTER mode.
//
// Routes are registered and the broker set before Start; the HTTP server's
// task then reads the table, which nothing changes any more. A request whose
// Host field names no loopback host is refused before any route.
//
// Threads: the serve loop alone calls the methods; the HTTP server's task
// and the console task put their errors on errors(), which any thread may
// use. Stop (and the destructor) stops the server, closes errors() and joins
// the server's task; a console task still blocked on the console is left to
// the end of the process, with the reader it was handed by
// KeepConsoleReader.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fsutil.h"
#include "platform/queue.h"
#include "previews/httpserver/http_server.h"
#include "previews/serving/router.h"

namespace previews {

class Broker;

class ServingState {
 public:
  ServingState();
  ~ServingState();
  ServingState(const ServingState&) = delete;
  ServingState& operator=(const ServingState&) = delete;

  // Adds a route (Router::Handle).
  void Handle(std::string pattern, HTTPHandler handler);
  // The broker that the rebuilds notify; null until set.
  const std::shared_ptr<Broker>& broker() const { return broker_; }
  void SetBroker(std::shared_ptr<Broker> broker) { broker_ = std::move(broker); }
  // Unbuffered: the server's task puts the server's error on it when the
  // server stops, the console task its read error; closed by Stop.
  const std::shared_ptr<platform::Queue<platform::Error>>& errors() const { return errors_; }

  // Starts the HTTP server on a task of its own, listening on every address
  // of `hosts` on one port (port 0 picks a free one for the first); an IPv6
  // loopback address that the machine does not have is left out. Gives the
  // bound port or the bind error, which the task also puts on errors().
  platform::Result<int> Start(const std::vector<std::string>& hosts, int port);

  // Runs `read` on the console task.
  void StartConsoleTask(std::function<void()> read);
  // A console task still blocked reading the console takes `reader` along,
  // so that it stays alive until that task ends.
  void KeepConsoleReader(std::unique_ptr<platform::BufferedReader>& reader);

  // Stops the HTTP server and joins its task; safe to call when nothing was
  // started, and more than once.
  void Stop();

 private:
  // Co-owned by the console task.
  struct ConsoleKeep {
    std::unique_ptr<platform::BufferedReader> reader;
  };

  Router router_;
  // Outlives the server, which serves its streams.
  std::shared_ptr<Broker> broker_;
  std::unique_ptr<HTTPServer> http_;
  std::thread httpThread_;
  std::shared_ptr<platform::Queue<platform::Error>> errors_;

  std::thread consoleThread_;
  std::shared_ptr<std::atomic<bool>> consoleDone_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConsoleKeep> consoleKeep_ = std::make_shared<ConsoleKeep>();
};

}  // namespace previews
