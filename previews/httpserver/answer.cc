#include "previews/httpserver/answer.h"

#include <utility>

namespace previews {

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
  return std::get<PieceProvider>(body).length;
}

}  // namespace previews
