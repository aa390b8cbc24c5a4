/*
 * Streams a body made of literal texts and file ranges. The pieces are laid end to end by their
 * start offsets, and the reader callback maps each requested body offset back to its piece. It
 * then copies the piece's text or reads the file through a body describing the whole file.
 * randomBoundary draws 60 hex digits from a per-thread generator seeded once.
 */
#include "previews/serving/multipart.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "previews/httpserver/answer.h"

namespace previews {

std::string randomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng()).substr(0, 60);
}

constexpr std::size_t kStreamChunk = 256 * 1024;

void streamPieces(Answer& res, const std::string& ctype, std::shared_ptr<OpenFile> file,
                  const struct stat& st, std::vector<Piece> pieces) {
  std::vector<std::int64_t> starts;
  std::int64_t total = 0;
  for (auto& p : pieces) {
    // Text pieces take their length from their text, so callers set length only for file ranges.
    if (p.fileOffset < 0) p.length = static_cast<std::int64_t>(p.text.size());
    starts.push_back(total);
    total += p.length;
  }
  // The file's ranges are read as a body of the whole file would be.
  const FileBody whole{.file = std::shared_ptr<const platform::UniqueFd>(file, &file->fd),
                       .offset = 0,
                       .length = static_cast<std::uint64_t>(st.st_size),
                       .expect = st};
  auto next = [whole, pieces = std::move(pieces), starts = std::move(starts)](
                  std::uint64_t off, std::size_t max, std::string& out) {
    const auto at = static_cast<std::int64_t>(off);
    const std::size_t i = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1);
    const Piece& p = pieces[i];
    const std::int64_t within = at - starts[i];
    // At most the rest of the piece and at most 256 KiB, so one call never crosses into the next
    // piece.
    const std::size_t n =
        std::min<std::size_t>({max, static_cast<std::size_t>(p.length - within), kStreamChunk});
    if (p.fileOffset < 0) {
      out.append(p.text, static_cast<std::size_t>(within), n);
      return true;
    }
    return ReadFilePiece(whole, static_cast<std::uint64_t>(p.fileOffset + within), n, out);
  };
  res.SetPieces({static_cast<std::uint64_t>(total), std::move(next)}, ctype);
}

}  // namespace previews
