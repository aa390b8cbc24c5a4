// The reload broker: tells every open browser tab to reload.
//
// Each tab holds one server-sent-event stream open; after every rebuild a
// message ("go") is put on Notifier and the broker's thread hands it to every
// connected stream, which writes it as one event. The broker's thread alone
// owns the set of streams; the stream handlers reach it only through the
// newClients and closingClients queues, and the rebuild only through
// Notifier.
//
// Threads: ServeHTTP runs on a server worker only until the stream is
// registered; the server's event loop then serves the stream (an
// EventStream), and no thread waits for it. A hand-over to a stream queue
// writes the event at once, or queues it with the socket, so that a tab that
// does not read holds up neither the broker nor the other tabs. The
// broker's thread never waits for the console (the run's console backlog,
// platform/log_backlog.h, drops and counts the lines it cannot take), so a
// stream's end, which waits for that thread to take it off the set, never
// waits for the console. The
// destructor ends the broker's thread; it must not run while streams are
// still being served.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/queue.h"
#include "previews/httpserver/http_server.h"

namespace previews {

// One stream's queue of messages, made by its handler: a message handed over
// is taken at once as one event of the stream. Send fails once the stream
// has ended, so that no hand-over waits for it.
class StreamQueue {
 public:
  explicit StreamQueue(std::shared_ptr<EventStream> stream) : stream_(std::move(stream)) {}
  bool Send(const std::string& msg);

 private:
  const std::shared_ptr<EventStream> stream_;
};

class Broker {
 public:
  Broker();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The handler of one stream (route "/file-change-stream"): `conn` turns
  // the answer into the stream; a connection that cannot stream (a
  // DetachedConnection) gets a 500.
  void ServeHTTP(const Request& req, Answer& res, Connection& conn);

  // Capacity 1: a rebuild waits here only while an earlier message has not
  // been taken.
  const std::shared_ptr<platform::Queue<std::string>> Notifier;

 private:
  void listen();

  const std::shared_ptr<platform::Queue<std::shared_ptr<StreamQueue>>> newClients_;
  const std::shared_ptr<platform::Queue<std::shared_ptr<StreamQueue>>> closingClients_;
  std::map<std::shared_ptr<StreamQueue>, bool> clients_;  // broker's thread only
  std::thread thread_;
};

// Makes a broker and starts its thread.
std::shared_ptr<Broker> NewSSEHandler();

}  // namespace previews
