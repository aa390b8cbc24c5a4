// Test helper: the body of an answer read whole, whatever its kind, as a
// client would receive it from the server: bytes as they are, a file range
// read from its open file, a provider asked for piece after piece until it
// has given the whole length or fails. Free of any test framework, so that
// fuzzers use it too. For tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "previews/httpserver/answer.h"

namespace previews::testing {

inline std::string ReadBody(const Answer& res) {
  if (const auto* text = std::get_if<std::string>(&res.body)) return *text;
  std::string out;
  if (const auto* file = std::get_if<FileBody>(&res.body)) {
    while (out.size() < file->length && ReadFilePiece(*file, out.size(), 1 << 20, out)) {
    }
    return out;
  }
  const PieceProvider& pieces = std::get<PieceProvider>(res.body);
  while (pieces.next && out.size() < pieces.length) {
    const std::size_t before = out.size();
    const bool more = pieces.next(before, static_cast<std::size_t>(pieces.length - before), out);
    if (!more || out.size() == before) break;
  }
  return out;
}

}  // namespace previews::testing
