// Response bodies made of literal texts and ranges of a file (a multipart
// body of several ranges), streamed piece by piece.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "previews/httpserver/answer.h"
#include "previews/serving/open_file.h"

namespace previews {

// A boundary for a multipart body.
std::string randomBoundary();

// A response body made of literal texts and ranges of the file, sent piece by
// piece so that memory stays flat however large the ranges are.
struct Piece {
  std::string text;  // when fileOffset < 0
  std::int64_t fileOffset = -1;
  std::int64_t length = 0;
};

// Makes `pieces` of `file` (as `st` describes it) the answer's body, given a
// piece at a time; a file changed under the body cuts it off.
void streamPieces(Answer& res, const std::string& ctype, std::shared_ptr<OpenFile> file,
                  const struct stat& st, std::vector<Piece> pieces);

}  // namespace previews
