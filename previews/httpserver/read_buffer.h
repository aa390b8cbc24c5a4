// What one connection has sent and not yet been parsed: a buffer filled from
// its socket without waiting. Belongs to its connection and is used by the
// worker serving it, under the connection's lock.
#pragma once

#include <cstddef>
#include <string_view>

namespace previews::http {

class ReadBuffer {
 public:
  enum class Fill { kData, kAgain, kClosed };

  explicit ReadBuffer(int sock) : sock_(sock) {}
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Reads what the socket has without waiting, when nothing is buffered.
  Fill FillNow();

  std::string_view buffered() const { return {buf_ + start_, end_ - start_}; }
  void Consume(std::size_t n) { start_ += n; }
  // Whether the last read left the socket empty: only then does the next
  // byte the client sends report the connection ready again.
  bool drained() const { return drained_; }

 private:
  const int sock_;  // not owned
  char buf_[16 * 1024];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool drained_ = true;
};

}  // namespace previews::http
