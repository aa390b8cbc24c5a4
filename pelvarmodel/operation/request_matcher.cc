/*
 * Builds a RequestMatcher from an endpoint's verb and URI template, and tests requests against it.
 * The template is split at '?': the path part becomes an anchored pattern, and each query entry is
 * sorted into labels, required keys or exact entries. match checks the verb and matches the
 * request path with invalid UTF-8 bytes widened. It then optionally percent-decodes the captures,
 * checks the query and gathers labelled values.
 */
#include "pelvarmodel/operation/request_matcher.h"

#include "pelvarmodel/operation/url_escape.h"
#include "platform/gofmt/gofmt.h"

namespace pelvarmodel::operation {

namespace {

constexpr std::string_view kQueryDelimiters = "&;";

RE2::Options QuietOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// A query entry key={label}: a key of at least two characters, then the label.
const RE2 requestParamMatcher(R"((^[\w][\w-]*[\w]+)={(\w+\+?)})", QuietOptions());

// Keeps empty parts, unlike splitAny, so the count shows how many '?' there were: "/x?" gives two
// parts and "/x?a?b" gives three.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Each label becomes one group and other text is copied: "/f/{a+}/x/{b}" gives
// ^/?/f/([^?]*)/x/([^?/]*)$. Characters inside braces other than '+' and '}' are dropped.
std::string PathPattern(std::string_view path) {
  std::string pattern = "^/?";
  bool in_label = false;
  bool greedy = false;
  for (char c : path) {
    if (!in_label) {
      if (c == '{') {
        in_label = true;
      } else {
        pattern += c;
      }
    } else if (c == '+') {
      greedy = true;
    } else if (c == '}') {
      pattern += greedy ? "([^?]*)" : "([^?/]*)";
      in_label = false;
      greedy = false;
    }
  }
  pattern += "$";
  return pattern;
}

// The text that a path pattern is matched against. Matching works on
// characters, and a byte that is not part of valid UTF-8 is one character of
// its own: such a byte is matched as U+FFFD, and to_raw maps every offset of
// the text back to the path, so that captured values keep the raw bytes.
struct WidenedPath {
  std::string text;
  std::vector<std::size_t> to_raw;
};

std::optional<WidenedPath> WidenInvalidBytes(std::string_view path) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::optional<WidenedPath> out;
  for (std::size_t i = 0; i < path.size();) {
    const auto r = platform::gofmt::DecodeRune(path.substr(i));
    // A lone invalid byte decodes as U+FFFD of size one; a real U+FFFD in the path spans three
    // bytes and is kept as it is.
    const bool invalid = r.rune == 0xFFFD && r.size == 1;
    // The copy starts only at the first invalid byte, and every earlier offset maps to itself.
    if (invalid && !out) {
      out.emplace();
      out->text.assign(path.substr(0, i));
      for (std::size_t k = 0; k < i; ++k) out->to_raw.push_back(k);
    }
    if (out) {
      const std::string_view piece = invalid ? kReplacement : path.substr(i, r.size);
      // Every byte of a piece maps to the piece's raw start. Group bounds fall on piece starts, so
      // no other entry is ever read.
      for (std::size_t k = 0; k < piece.size(); ++k) out->to_raw.push_back(i);
      out->text += piece;
    }
    i += r.size;
  }
  // The extra entry maps the end. For "/c/\xffz", to_raw is 0,1,2,3,3,3,4,5, so widened offsets 3
  // to 7 give raw bytes 3 to 5.
  if (out) out->to_raw.push_back(path.size());
  return out;
}

// The pattern's groups over path, as the raw bytes of the path.
std::optional<std::vector<std::string>> MatchGroups(const RE2& re, std::string_view path) {
  const std::optional<WidenedPath> widened = WidenInvalidBytes(path);
  const re2::StringPiece subject =
      widened ? re2::StringPiece(widened->text) : re2::StringPiece(path);
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
  if (!re.Match(subject, 0, subject.size(), RE2::UNANCHORED, found.data(), groups + 1)) {
    return std::nullopt;
  }
  std::vector<std::string> values;
  for (std::size_t g = 1; g < found.size(); ++g) {
    // A group that took no part in the match yields an empty value, so there is still one value
    // per group.
    if (found[g].data() == nullptr) {
      values.emplace_back();
      continue;
    }
    std::size_t begin = static_cast<std::size_t>(found[g].data() - subject.data());
    std::size_t end = begin + found[g].size();
    if (widened) {
      begin = widened->to_raw[begin];
      end = widened->to_raw[end];
    }
    values.emplace_back(path.substr(begin, end - begin));
  }
  return values;
}

// "flag" accepts flag and flag=1 but not flags=1.
bool HasKey(const std::vector<std::string>& pieces, const std::string& key) {
  for (const std::string& p : pieces) {
    if (p == key || p.starts_with(key + "=")) return true;
  }
  return false;
}

bool HasPiece(const std::vector<std::string>& pieces, const std::string& entry) {
  for (const std::string& p : pieces) {
    if (p == entry) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> splitAny(std::string_view value, std::string_view delimiters) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (delimiters.find(value[i]) == std::string_view::npos) continue;
    if (i > start) pieces.emplace_back(value.substr(start, i - start));
    start = i + 1;
  }
  pieces.emplace_back(value.substr(start));
  return pieces;
}

RequestMatcher NewRequestMatcher(std::string_view verb, std::string_view uri) {
  const std::vector<std::string_view> parts = SplitAll(uri, '?');
  RequestMatcher m;
  auto re = std::make_shared<const RE2>(PathPattern(parts[0]), QuietOptions());
  // A pattern that fails to compile leaves Matcher null; the verb and query entries are still
  // filled in.
  if (re->ok()) m.Matcher = std::move(re);
  m.Verb = std::string(verb);
  // A URI with more than one '?' gets no query entries.
  if (parts.size() != 2) return m;
  for (const std::string& piece : splitAny(parts[1], kQueryDelimiters)) {
    std::string key;
    std::string label;
    // Only the entry's start is anchored, so "big-key={rest+}tail" is still a label.
    if (RE2::PartialMatch(piece, requestParamMatcher, &key, &label)) {
      m.KeyLabels.push_back({std::move(key), std::move(label)});
    } else if (piece.find('=') == std::string::npos || piece.starts_with('=')) {
      m.RequiredKeys.push_back(piece);
    } else {
      m.QueryExact.push_back(piece);
    }
  }
  return m;
}

MatchResult RequestMatcher::Match(std::string_view verb, std::string_view path) const {
  return match(verb, path, true);
}

MatchResult RequestMatcher::MatchNoUnescape(std::string_view verb, std::string_view path) const {
  return match(verb, path, false);
}

bool RequestMatcher::Matches(std::string_view verb, std::string_view path) const {
  return Match(verb, path).matched;
}

MatchResult RequestMatcher::match(std::string_view verb, std::string_view path,
                                  bool unescape) const {
  // Verbs are compared case-sensitively, and an empty path never matches.
  if (Matcher == nullptr || path.empty() || verb != Verb) return {};
  const std::vector<std::string_view> parts = SplitAll(path, '?');

  std::optional<std::vector<std::string>> groups = MatchGroups(*Matcher, parts[0]);
  if (!groups) return {};
  std::vector<std::string> values = *std::move(groups);
  if (unescape) {
    for (std::string& v : values) {
      // A value with a bad escape is kept undecoded rather than failing the match.
      if (auto decoded = PathUnescape(v)) v = *std::move(decoded);
    }
  }

  MatchResult result;
  result.path_values = std::move(values);
  // With no query, or more than one '?', only templates without required or exact entries match,
  // and labels stay unset.
  if (parts.size() != 2) {
    if (!RequiredKeys.empty() || !QueryExact.empty()) return {};
    result.matched = true;
    return result;
  }
  const std::vector<std::string> pieces = splitAny(parts[1], kQueryDelimiters);
  for (const std::string& key : RequiredKeys) {
    if (!HasKey(pieces, key)) return {};
  }
  for (const std::string& entry : QueryExact) {
    if (!HasPiece(pieces, entry)) return {};
  }
  if (!KeyLabels.empty()) {
    // The map exists once the template has labels and the request has one query, even if nothing
    // fills it.
    auto& labels = result.labels.emplace();
    for (const keyLabel& kl : KeyLabels) {
      const std::string prefix = kl.Key + "=";
      for (const std::string& piece : pieces) {
        if (!piece.starts_with(prefix)) continue;
        std::string value = piece.substr(prefix.size());
        if (unescape) {
          auto decoded = QueryUnescape(value);
          // A query value with a bad escape is dropped, unlike a path value.
          if (!decoded) continue;
          value = *std::move(decoded);
        }
        labels[kl.Label].push_back(std::move(value));
      }
    }
  }
  result.matched = true;
  return result;
}

}  // namespace pelvarmodel::operation
