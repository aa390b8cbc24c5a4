#include "previews/httpserver/connection_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <utility>

#include "previews/httpserver/answer_writer.h"
#include "previews/httpserver/disk_pool.h"
#include "previews/httpserver/lingering.h"
#include "previews/httpserver/open_stream.h"
#include "previews/httpserver/server_core.h"

namespace previews::http {

void ConnectionLoop::Serve(Worker& me, OpenConnection& c, std::uint32_t events) {
  bool keep;
  {
    std::lock_guard lock(c.mu);
    me.current = &c;
    c.runner = &me;
    keep = c.streaming.load(std::memory_order_relaxed) ? serveStream(c, events) : serveReady(c);
    // A client that has closed its side gets the answers to what it sent,
    // then the connection closes: no later byte would report it again.
    // A parked request is answered all the same: the client may have
    // closed its sending side alone.
    if ((events & (EPOLLHUP | EPOLLERR)) ||
        ((events & EPOLLRDHUP) && !c.answer.active && !c.parked.load() &&
         c.offloaded == nullptr)) {
      keep = false;
    }
    c.runner = nullptr;
    me.current = nullptr;
  }
  if (!keep || core_.stopping.load()) close(c);
}

std::function<void()> ConnectionLoop::Waker(OpenConnection& c) {
  return [owner = core_.owner, loop = this, conn = c.weak_from_this()] {
    const std::shared_ptr<void> server = owner.lock();
    const std::shared_ptr<OpenConnection> parked = conn.lock();
    if (server != nullptr && parked != nullptr) loop->wake(*parked);
  };
}

// What has the connection's worker look at it again once a disk job is
// done, from any thread; nothing when the server or the connection is gone.
std::function<void()> ConnectionLoop::poker(OpenConnection& c) {
  return [owner = core_.owner, core = &core_, conn = c.weak_from_this()] {
    const std::shared_ptr<void> server = owner.lock();
    const std::shared_ptr<OpenConnection> open = conn.lock();
    if (server == nullptr || open == nullptr) return;
    std::lock_guard lock(core->mu);
    if (core->conns.ContainsLocked(*open)) pokeLocked(*open);
  };
}

// A stream's client sends nothing that matters: what comes is dropped, and
// its end ends the stream. False when the connection is to be closed.
bool ConnectionLoop::serveStream(OpenConnection& c, std::uint32_t events) {
  OpenStream& s = *c.stream;
  if (s.ended || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return false;
  if ((events & EPOLLIN) && !drainReceived(c.fd)) return false;
  return !(events & EPOLLOUT) || s.Flush(c);
}

// Goes on with the answer that waits, then answers every whole request the
// connection has sent, one at a time: while an answer waits for its client,
// nothing more is read. False when the connection is to be closed.
bool ConnectionLoop::serveReady(OpenConnection& c) {
  if (c.lingering.load(std::memory_order_relaxed)) return drainReceived(c.fd);
  if (c.answer.active) {
    const Sent sent = send(c);
    if (sent != Sent::kKeep) return afterAnswer(c, sent);
  }
  if (c.offloaded != nullptr) {
    if (!takeOffloaded(c)) return true;
    const Sent sent = send(c);
    if (sent != Sent::kKeep) return afterAnswer(c, sent);
  }
  if (c.parked.load()) {
    bool parkedAgain = false;
    if (!resumeParked(c, parkedAgain) || parkedAgain) return true;
    const Sent sent = send(c);
    if (sent != Sent::kKeep) return afterAnswer(c, sent);
  }
  bool mayHaveMore = true;  // a ready socket has something to read
  for (;;) {
    const std::string_view data = c.buffer.buffered();
    if (data.empty()) {
      if (!mayHaveMore) return true;
      switch (c.buffer.FillNow()) {
        case ReadBuffer::Fill::kData:
          mayHaveMore = !c.buffer.drained();
          continue;
        case ReadBuffer::Fill::kAgain:
          return true;
        case ReadBuffer::Fill::kClosed:
          return false;
      }
    }
    std::size_t used = 0;
    const RequestReader::Step step = c.reader.Feed(data, used);
    c.buffer.Consume(used);
    switch (step) {
      case RequestReader::Step::kMore:
        continue;
      case RequestReader::Step::kContinue:
        prepareInterim(c.answer, "HTTP/1.1 100 Continue\r\n\r\n");
        break;
      case RequestReader::Step::kRequest:
      case RequestReader::Step::kLongBody:
        // False for a stream, a parked request or one answered off the loop.
        if (!answer(c, step == RequestReader::Step::kLongBody)) return true;
        break;
      case RequestReader::Step::kBad:
        refuse(c);
        break;
    }
    const Sent sent = send(c);
    if (sent != Sent::kKeep) return afterAnswer(c, sent);
  }
}

// What becomes of a connection whose answer was not sent through to a kept
// connection.
bool ConnectionLoop::afterAnswer(OpenConnection& c, Sent sent) {
  switch (sent) {
    case Sent::kWaiting:
      return true;
    case Sent::kClose:
      return linger(c);
    case Sent::kKeep:
    case Sent::kFailed:
      break;
  }
  return sent == Sent::kKeep;
}

// Sends what the socket takes of the waiting answer; once an answer to a
// request is out, the connection waits for its next request.
ConnectionLoop::Sent ConnectionLoop::send(OpenConnection& c) {
  OutgoingAnswer& a = c.answer;
  switch (sendAnswer(a, c.fd, c.stalledSince)) {
    case Written::kWaiting:
      return Sent::kWaiting;
    case Written::kReading:
      if (!a.reading->inFlight && !readPiece(c)) return Sent::kFailed;
      return Sent::kWaiting;
    case Written::kFailed:
      return Sent::kFailed;
    case Written::kAll:
      break;
  }
  if (!a.endsRequest) return Sent::kKeep;
  a.res = Answer();
  a.reading.reset();
  a.reads.reset();
  c.reader.Next();
  c.Idle();
  return a.close ? Sent::kClose : Sent::kKeep;
}

// Has the pool read the next piece of the answer's body; false when it has
// no room for the job.
bool ConnectionLoop::readPiece(OpenConnection& c) {
  const std::shared_ptr<PieceRead> r = c.answer.reading;
  r->inFlight = true;
  return c.answer.reads->Submit([r, done = poker(c)] {
    std::string data;
    const bool ok = readBodyPiece(r->body, r->at, r->want, data);
    const auto* file = std::get_if<FileBody>(&r->body);
    const bool local = file != nullptr && file->file != nullptr && onLocalDisk(file->file->get());
    {
      std::lock_guard lock(r->mu);
      r->data = std::move(data);
      r->ok = ok;
      r->localDisk = local;
      r->done = true;
    }
    done();
  });
}

// Runs the handler for the request the connection has sent and makes its
// answer the connection's; false when the answer became an event stream,
// the handler parked the request instead or its answer is being made off
// the event loop.
bool ConnectionLoop::answer(OpenConnection& c, bool mustClose) {
  c.Busy();
  const Request& req = c.reader.request();
  bool close = mustClose || !c.reader.keepAlive() || core_.stopping.load();
  Answer res;
  for (;;) {
    c.parkAsked = false;
    c.resumed = c.parkDeadline != SteadyClock::time_point{};
    c.offloadWork = nullptr;  // only what the last run asked for counts
    core_.handler(req, res, c);
    if (!c.parkAsked || c.stream != nullptr) break;
    endHold(c);
    c.parkClose = close;
    if (park(c)) return false;
    res = Answer();  // woken before it was parked: once more
  }
  endPark(c);
  if (c.stream != nullptr) {
    if (res.status == 200 && !core_.stopping.load()) {
      startStream(c, req, res);
      endHold(c);
      // The stream needs nothing more of its request: its head leaves the
      // heads' shared bound.
      c.reader.Next();
      return false;
    }
    c.stream->ended = true;
    c.stream->onEnd = nullptr;
    c.stream.reset();
    c.offloadWork = nullptr;
  }
  endHold(c);
  if (c.offloadWork && offload(c, res, close)) return false;
  prepareAnswer(c.answer, req, std::move(res), close, core_.KeepAlive());
  return true;
}

// Hands the handler's work to its pool, which finishes `res`; false when
// the pool has no room, `res` being then the 503 to send instead.
bool ConnectionLoop::offload(OpenConnection& c, Answer& res, bool close) {
  OffloadedWork work = std::exchange(c.offloadWork, nullptr);
  auto made = std::make_shared<OffloadedAnswer>();
  c.offloaded = made;
  c.offloadClose = close;
  // The connection, and the server its reader counts on, stay until the
  // work is done with the request: nothing more is read meanwhile, so the
  // request is not copied. The connection goes first (members end in
  // reverse order), while the server is still there.
  struct Kept {
    std::shared_ptr<void> server;
    std::shared_ptr<OpenConnection> conn;
  };
  auto kept = std::make_shared<Kept>(Kept{core_.owner.lock(), c.shared_from_this()});
  const bool queued = c.offloadPool->Submit(
      [made, work = std::move(work), res = std::move(res), done = poker(c),
       kept = std::move(kept)]() mutable {
        work(kept->conn->reader.request(), res);
        {
          std::lock_guard lock(made->mu);
          made->answer = std::move(res);
          made->done = true;
        }
        done();
      });
  if (queued) return true;
  c.offloaded.reset();
  c.offloadPool.reset();
  res = Answer();
  res.status = 503;
  res.SetText(refusalText(503), "text/plain; charset=utf-8");
  return false;
}

// Makes the offloaded work's answer the connection's once it is done; false
// while it is still being made.
bool ConnectionLoop::takeOffloaded(OpenConnection& c) {
  Answer res;
  {
    std::lock_guard lock(c.offloaded->mu);
    if (!c.offloaded->done) return false;
    res = std::move(c.offloaded->answer);
  }
  c.offloaded.reset();
  prepareAnswer(c.answer, c.reader.request(), std::move(res),
                c.offloadClose || core_.stopping.load(), core_.KeepAlive(),
                std::move(c.offloadPool));
  return true;
}

// Hands the connection to the event loop as a stream: its head waits for
// the first piece.
void ConnectionLoop::startStream(OpenConnection& c, const Request& req, const Answer& res) {
  OpenStream& s = *c.stream;
  s.chunked = req.version == "HTTP/1.1";
  s.head = responseHead(req, res, s.chunked ? Body::kChunked : Body::kUntilClose, 0,
                        /*close=*/true, core_.KeepAlive());
  s.live = true;
  c.streaming.store(true, std::memory_order_relaxed);
}

// Answers a request that could not be read; nothing after it on the
// connection can be trusted, so the connection closes.
void ConnectionLoop::refuse(OpenConnection& c) {
  const int status = c.reader.refusal();
  Answer res;
  res.status = status;
  res.SetText(refusalText(status), "text/plain; charset=utf-8");
  prepareAnswer(c.answer, Request(), std::move(res), /*close=*/true, core_.KeepAlive());
}

// Marks the connection's parked request woken; its worker is told when the
// request is parked already, else it sees the mark as it parks it.
void ConnectionLoop::wake(OpenConnection& c) {
  std::lock_guard lock(core_.mu);
  if (!core_.conns.ContainsLocked(c)) return;
  c.woken.store(true);
  if (c.parked.load()) pokeLocked(c);
}

// The handler parked the request: it waits with the event loop unless its
// waker has been called meanwhile (false: the handler runs again).
bool ConnectionLoop::park(OpenConnection& c) {
  std::lock_guard lock(core_.mu);
  if (c.woken.load()) return false;
  c.parkedUntil.store(c.parkDeadline.time_since_epoch().count());
  c.parked.store(true);
  return true;
}

// Goes on with a parked request once it is woken (the handler runs again) or
// its limit has passed (it gets its `expired` answer). False while it waits
// on; true when an answer is on its way or the request parked again.
bool ConnectionLoop::resumeParked(OpenConnection& c, bool& parkedAgain) {
  const bool woken = c.woken.load();
  if (!woken && SteadyClock::now() < c.parkDeadline && !core_.stopping.load()) return false;
  {
    std::lock_guard lock(core_.mu);
    c.parked.store(false);
  }
  c.waker.reset();
  if (woken && !core_.stopping.load()) {
    parkedAgain = !answer(c, c.parkClose);
    return true;
  }
  Answer res = c.expired ? std::move(*c.expired) : Answer();
  if (!c.expired) res.status = 503;
  endPark(c);
  prepareAnswer(c.answer, c.reader.request(), std::move(res), c.parkClose || core_.stopping.load(),
                core_.KeepAlive());
  return true;
}

void ConnectionLoop::endPark(OpenConnection& c) {
  c.parkAsked = false;
  c.resumed = false;
  c.parkDeadline = {};
  c.expired.reset();
  c.waker.reset();
}

// Out of the table before the descriptor is closed, so that nobody shuts
// down a reused descriptor number.
void ConnectionLoop::close(OpenConnection& c) {
  const int sock = c.fd;
  const std::function<void()> end = endStream(c);
  std::shared_ptr<OpenConnection> keep;
  {
    std::lock_guard lock(core_.mu);
    keep = core_.conns.RemoveLocked(c);
  }
  ::shutdown(sock, SHUT_RDWR);
  c.sock.reset();
  if (end) end();
}

}  // namespace previews::http
