// What a handler answers: a status, the fields of the head and a body.
//
// The body is one of three: bytes held whole, a range of an open file that
// the server reads as the client takes it, or a provider that gives a body
// of known length a piece at a time. The server writes Content-Length,
// Transfer-Encoding and (unless a handler set it) Connection itself. For a
// HEAD request, a Content-Length field the handler set is sent as it is.
// Not synchronized: the handler fills it in, then the server alone uses it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/unique_fd.h"
#include "previews/httpserver/fields.h"

namespace previews {

// A range of an open file, read a piece at a time as the client takes it.
struct FileBody {
  std::shared_ptr<const platform::UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // When set, the body is cut short as soon as the file is no longer as
  // this says (its device, inode, size or modification time changed) or ends
  // early: the client sees a short body, never one of mixed versions.
  std::optional<struct stat> expect;
};

// Whether an open file still holds what it held when `a` was taken: a write
// or a truncation since then moves its size or its modification time. (Not
// its change time: that moves too when the file is only unlinked, as a
// rebuild does with the old build while it is still being sent.)
bool unchanged(const struct stat& a, const struct stat& b);

// Appends the bytes of `f` from `at` on, at most `max` of them and none past
// its length, to `out`, as the server sends them. Nothing is appended when
// nothing could be read or the file is no longer as `expect` says; false
// then, and also when the file ended early (what was read is appended).
bool ReadFilePiece(const FileBody& f, std::uint64_t at, std::size_t max, std::string& out);

// A body of `length` bytes given a piece at a time: `next(offset, max, out)`
// appends between 1 and `max` bytes, those from `offset` on, to `out`; false
// when it cannot, which ends the connection (the body can no longer be what
// the head announced). It runs on the server's thread and must not wait,
// or, for an answer made off the event loop, on that answer's disk pool.
struct PieceProvider {
  std::uint64_t length = 0;
  std::function<bool(std::uint64_t offset, std::size_t max, std::string& out)> next;
};

struct Answer {
  int status = 200;
  Fields fields;
  std::variant<std::string, FileBody, PieceProvider> body;

  // Sets the body and its Content-Type.
  void SetText(std::string text, std::string_view contentType);
  void SetFile(FileBody file, std::string_view contentType);
  void SetPieces(PieceProvider pieces, std::string_view contentType);

  // The body's length in bytes.
  std::uint64_t BodyLength() const;
};

}  // namespace previews
