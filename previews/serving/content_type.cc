/*
 * Picks the Content-Type of a served file. contentTypeByExtension looks up the last extension of
 * the name's final path component, case-insensitively, in a fixed table and gives "" when it finds
 * none. sniffContentType is the fallback: it guesses from the file's first bytes by HTML tag, then
 * by fixed binary signatures, then by XML declaration, and otherwise chooses between plain text
 * and octet-stream.
 */
#include "previews/serving/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace previews {

std::string contentTypeByExtension(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 34> kTypes = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".wav", "audio/wav"},
  }};
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // The dot must lie in the last path component. "dir.v2/readme" has its slash after the dot, so
  // it gets "". "x.tar.gz" gives ".gz", and a trailing "file." gives ".", which no entry matches.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return "";
  std::string ext(name.substr(dot));
  // Lowercased so that "PAGE.HTML" matches ".html".
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "";
}

std::string sniffContentType(std::string_view head) {
  std::string_view s = head;
  // Leading whitespace is skipped only for the HTML tag and "<?xml" checks; the binary signatures
  // below must start at byte 0.
  std::size_t ws = 0;
  while (ws < s.size() &&
         (s[ws] == ' ' || s[ws] == '\t' || s[ws] == '\n' || s[ws] == '\r' || s[ws] == '\f')) {
    ++ws;
  }
  // Sixteen bytes cover the longest tag plus the byte after it that must follow.
  std::string lower(s.substr(ws, 16));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<p", "<!--",
                               "<div", "<h1", "<title", "<table", "<a"}) {
    // A space or '>' must follow the tag, so "<pre" does not count as "<p" nor "<abbr" as "<a". A
    // head that ends right after a tag, such as "<html", does not match either.
    if (lower.starts_with(tag) && lower.size() > tag.size() &&
        (lower[tag.size()] == ' ' || lower[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (s.starts_with("%PDF-")) return "application/pdf";
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
  if (s.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (s.starts_with("PK\x03\x04")) return "application/zip";
  if (s.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (s.substr(ws).starts_with("<?xml")) return "text/xml; charset=utf-8";
  // The whole head is scanned. Every control byte except tab, LF, FF, CR and 0x1b marks it as
  // binary; an empty head falls through to plain text.
  for (unsigned char c : s) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace previews
