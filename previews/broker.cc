#include "previews/broker.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <utility>

#include "platform/log.h"
#include "previews/http_server.h"

namespace previews {
namespace {

// A stream whose socket cannot take a small event for this long has a
// client that stopped reading; it is treated as gone, so that it holds up
// neither the broker nor the other tabs.
constexpr std::chrono::seconds kStalledStream{10};

// The end of one stream: the waiting thread notices that the request has
// ended, closes the stream's queue (so that no hand-over waits for it) and
// takes the queue out of the broker's set.
class StreamEnd {
 public:
  StreamEnd(Connection* conn, std::shared_ptr<StreamQueue> queue,
            std::shared_ptr<platform::Queue<std::shared_ptr<StreamQueue>>> closing)
      : cancelFd_(::eventfd(0, EFD_CLOEXEC)) {
    waiter_ =
        std::thread([conn, queue = std::move(queue), closing = std::move(closing), fd = cancelFd_] {
          conn->WaitClosed(fd);
          queue->Close();
          closing->Send(queue);
        });
  }
  ~StreamEnd() { Finish(); }
  StreamEnd(const StreamEnd&) = delete;
  StreamEnd& operator=(const StreamEnd&) = delete;

  // Ends the stream if its request has not ended yet, and returns once it
  // has left the broker's set.
  void Finish() {
    if (!waiter_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(cancelFd_, &one, sizeof one);
    waiter_.join();
    ::close(cancelFd_);
  }

 private:
  int cancelFd_;
  std::thread waiter_;
};

}  // namespace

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

void Broker::ServeHTTP(const httplib::Request& req, httplib::Response& res) {
  Connection* conn = CurrentConnection();
  if (conn == nullptr) {
    platform::log::Err().Msg("Streaming unsupported on http ResponseWriter.");
    res.status = 500;
    res.set_content("Streaming unsupported!\n", "text/plain; charset=utf-8");
    return;
  }
  // An HTTP/1.0 client knows no chunks: its stream is the rest of the
  // connection, which closes when the stream ends.
  const bool untilClose = req.version == "HTTP/1.0";
  res.set_header("Cache-Control", "no-cache");
  res.headers.erase("Connection");
  res.set_header("Connection", untilClose ? "close" : "keep-alive");
  res.set_header("Access-Control-Allow-Origin", "*");
  // The stream's connection carries nothing after it, and it keeps its
  // worker waiting for events for as long as it lasts.
  conn->CloseAfterResponse();
  conn->Hold();

  auto queue = std::make_shared<StreamQueue>(0);
  if (!newClients_->Send(queue)) {
    res.status = 503;
    return;
  }
  auto end = std::make_shared<StreamEnd>(conn, queue, closingClients_);

  // Nothing is sent before the first message: the status line and the
  // headers leave together with the first event.
  std::optional<std::string> first = queue->Receive();
  if (!first) {
    end->Finish();
    res.status = 200;
    return;
  }
  res.status = 200;
  auto events = [queue, conn, pending = std::move(first)](std::size_t,
                                                          httplib::DataSink& sink) mutable {
    std::string msg;
    if (pending) {
      msg = std::move(*pending);
      pending.reset();
    } else if (auto m = queue->Receive()) {
      msg = std::move(*m);
    } else {
      return false;  // the request has ended
    }
    if (!conn->WaitWritable(kStalledStream)) return false;
    const std::string event = fmt::format("data: {}\n\n", msg);
    // A failed write ends the response; the end of the request then
    // takes the stream out of the set.
    sink.write(event.data(), event.size());
    return true;
  };
  auto release = [end](bool) { end->Finish(); };
  if (untilClose) {
    res.set_content_provider("text/event-stream", std::move(events), std::move(release));
  } else {
    res.set_chunked_content_provider("text/event-stream", std::move(events), std::move(release));
  }
}

}  // namespace previews
