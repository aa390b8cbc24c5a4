// The reload broker: tells every open browser tab to reload.
//
// Each tab holds one server-sent-event stream open; after every rebuild a
// message ("go") is put on Notifier and the broker's thread hands it to every
// connected stream, which writes it as one event. The broker's thread alone
// owns the set of streams; the stream handlers reach it only through the
// newClients and closingClients queues, and the rebuild only through
// Notifier.
//
// Threads: ServeHTTP runs on a server worker, which it holds
// (Connection::Hold) for as long as the stream lasts, and may run for many
// streams at once. The destructor ends the broker's thread; it must not run
// while streams are still being served.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/queue.h"

namespace previews {

// One stream's queue of messages: capacity 0, made by its handler.
using StreamQueue = platform::Queue<std::string>;

class Broker {
 public:
  Broker();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The handler of one stream (route "/file-change-stream").
  void ServeHTTP(const httplib::Request& req, httplib::Response& res);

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
