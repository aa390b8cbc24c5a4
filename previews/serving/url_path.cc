/*
 * Decodes URL path escapes, either leniently or failing on a bad one, finds whole ".." elements
 * and escapes names for links. requestURLPath drops the query and decodes leniently.
 */
#include "previews/serving/url_path.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/gofmt/gofmt.h"

namespace previews {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Percent-decodes, keeping malformed escapes as they are; for the URL path
// that the redirects and the ".." test look at.
std::string unescapeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must exist, so a trailing "%" or "%4" is kept as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%41" gives 4 * 16 + 1 = 65, "A".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}
bool containsDotDot(std::string_view v) {
  // The quick find rules out most paths. "/a../" contains ".." but has no whole ".." element.
  if (v.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    // i == v.size() closes the last element, so "/a/.." is caught.
    if (i == v.size() || v[i] == '/' || v[i] == '\\') {
      if (v.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::string requestURLPath(const Request& req) {
  std::string_view t = req.target;
  // With no "?", find gives npos and substr keeps the whole target.
  return unescapeLenient(t.substr(0, t.find('?')));
}

platform::Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The quoted text is up to three bytes from the "%", so "%4" at the end is shown whole.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return platform::Fail(platform::Error::New(
          fmt::format("invalid URL escape {}", platform::gofmt::Quote(s.substr(i, 3)))));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Go-style path escaping for the links of a listing.
std::string escapePathForLink(std::string_view name) {
  std::string out;
  // Taken as unsigned char, so bytes from 0x80 print as two hex digits, for example 0xC3 as "%C3".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // A first segment with a colon would read as a scheme.
  auto slash = out.find('/');
  // "http:x" becomes "./http:x", while "a/b:c" is kept because its first segment "a" has no colon.
  if (out.substr(0, slash).find(':') != std::string::npos) out = "./" + out;
  return out;
}

}  // namespace previews
