/*
 * Implements Answer's setters and the file read the server uses for file bodies. ReadFilePiece
 * reads a range with pread, retrying on interruption and stopping at end of file. It then checks
 * the open file against its expected stat, so that a piece read across a change is discarded
 * whole. The setters store one of the three body kinds with its Content-Type, and BodyLength
 * reports the length of whichever body is held.
 */
#include "previews/httpserver/answer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace previews {

bool unchanged(const struct stat& a, const struct stat& b) {
  // Seconds and nanoseconds of the modification time are both compared, so two writes within one
  // second still differ where the file system keeps finer stamps.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool ReadFilePiece(const FileBody& f, std::uint64_t at, std::size_t max, std::string& out) {
  if (f.file == nullptr || at >= f.length) return false;
  const int fd = f.file->get();
  // want never passes the range's end: at 0 in a 100-byte range with max 16384, it is 100.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, f.length - at));
  const std::size_t start = out.size();
  out.resize(start + want);
  std::size_t done = 0;
  while (done < want) {
    // pread reads at an absolute offset and leaves the descriptor's position alone, so answers
    // sharing one descriptor need no common position.
    const ssize_t r = ::pread(fd, out.data() + start + done, want - done,
                              static_cast<off_t>(f.offset + at + done));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended before the range did; an error other than interruption also ends
    // the loop, keeping what was read.
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  // A file changed under the answer is cut off: the client sees a short
  // body, never a mixed one that it could take as whole.
  struct stat now {};
  // The stat is taken after the read, so a change made before or during it is caught and the whole
  // piece is dropped.
  if (done == 0 || (f.expect && (::fstat(fd, &now) != 0 || !unchanged(*f.expect, now)))) {
    out.resize(start);
    return false;
  }
  out.resize(start + done);
  // A short read that passed the check keeps its bytes but returns false, which ends the answer
  // after them.
  return done == want;
}

void Answer::SetText(std::string text, std::string_view contentType) {
  body = std::move(text);
  fields.Set("Content-Type", std::string(contentType));
}

void Answer::SetFile(FileBody file, std::string_view contentType) {
  body = std::move(file);
  fields.Set("Content-Type", std::string(contentType));
}

void Answer::SetPieces(PieceProvider pieces, std::string_view contentType) {
  body = std::move(pieces);
  fields.Set("Content-Type", std::string(contentType));
}

std::uint64_t Answer::BodyLength() const {
  if (const auto* text = std::get_if<std::string>(&body)) return text->size();
  if (const auto* file = std::get_if<FileBody>(&body)) return file->length;
  // The two checks above leave only the provider, so it is read with std::get.
  return std::get<PieceProvider>(body).length;
}

}  // namespace previews
