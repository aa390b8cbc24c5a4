#include "previews/reload/broker.h"

#include <fmt/format.h>

#include <random>
#include <utility>

#include "platform/log.h"
#include "previews/httpserver/http_server.h"

namespace previews {
bool StreamQueue::Send(const std::string& msg) {
  return stream_->Send(fmt::format("data: {}\n\n", msg));
}

Broker::Broker()
    : Notifier(std::make_shared<platform::Queue<std::string>>(1)),
      newClients_(std::make_shared<platform::Queue<std::shared_ptr<StreamQueue>>>(0)),
      closingClients_(std::make_shared<platform::Queue<std::shared_ptr<StreamQueue>>>(0)) {
  thread_ = std::thread([this] { listen(); });
}

Broker::~Broker() {
  newClients_->Close();
  closingClients_->Close();
  Notifier->Close();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Broker> NewSSEHandler() { return std::make_shared<Broker>(); }

void Broker::listen() {
  auto sel = std::make_shared<platform::Selector>();
  newClients_->Subscribe(sel);
  closingClients_->Subscribe(sel);
  Notifier->Subscribe(sel);
  std::minstd_rand rng{std::random_device{}()};
  for (;;) {
    const auto gen = sel->Generation();
    bool handled = false;
    // Whichever is ready; when several are, a random one first.
    const unsigned start = rng() % 3;
    for (unsigned k = 0; k < 3 && !handled; ++k) {
      switch ((start + k) % 3) {
        case 0:
          if (auto q = newClients_->TryReceive()) {
            clients_[*q] = true;
            platform::log::Info().Msg(
                fmt::format("Client added. {} active browser sessions.", clients_.size()));
            handled = true;
          }
          break;
        case 1:
          if (auto q = closingClients_->TryReceive()) {
            clients_.erase(*q);
            platform::log::Info().Msg(
                fmt::format("Removed client. {} active browser sessions.", clients_.size()));
            handled = true;
          }
          break;
        case 2:
          if (auto msg = Notifier->TryReceive()) {
            // A stream whose request has ended has a closed queue, so its
            // hand-over returns at once.
            for (const auto& [q, _] : clients_) q->Send(*msg);
            handled = true;
          }
          break;
      }
    }
    if (handled) continue;
    if (newClients_->closed()) return;
    sel->WaitChange(gen);
  }
}

void Broker::ServeHTTP(const Request& req, Answer& res, Connection& conn) {
  // The stream leaves the broker's set once its request has ended; a stream
  // whose registration failed is never started.
  auto queue = std::make_shared<std::shared_ptr<StreamQueue>>();
  std::shared_ptr<EventStream> stream =
      conn.Stream([queue, closing = closingClients_] { closing->Send(*queue); });
  if (stream == nullptr) {
    platform::log::Err().Msg("Streaming unsupported on http ResponseWriter.");
    res.status = 500;
    res.SetText("Streaming unsupported!\n", "text/plain; charset=utf-8");
    return;
  }
  // An HTTP/1.0 client knows no chunks: its stream is the rest of the
  // connection, which closes when the stream ends.
  const bool untilClose = req.version == "HTTP/1.0";
  res.fields.Set("Content-Type", "text/event-stream");
  res.fields.Set("Cache-Control", "no-cache");
  res.fields.Set("Connection", untilClose ? "close" : "keep-alive");
  res.fields.Set("Access-Control-Allow-Origin", "*");
  res.status = 200;
  *queue = std::make_shared<StreamQueue>(std::move(stream));
  if (!newClients_->Send(*queue)) res.status = 503;
  // Nothing is sent before the first message: the status line and the
  // headers leave together with the first event.
}

}  // namespace previews
