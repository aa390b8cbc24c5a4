#include "pelvarmodel/operation/request_matcher.h"

#include "pelvarmodel/operation/url_escape.h"

namespace pelvarmodel::operation {

namespace {

constexpr std::string_view kQueryDelimiters = "&;";

RE2::Options QuietOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// A query entry key={label}: a key of at least two characters, then the label.
const RE2& RequestParamMatcher() {
  static const RE2 re(R"((^[\w][\w-]*[\w]+)={(\w+\+?)})", QuietOptions());
  return re;
}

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
  if (re->ok()) m.Matcher = std::move(re);
  m.Verb = std::string(verb);
  if (parts.size() != 2) return m;
  for (const std::string& piece : splitAny(parts[1], kQueryDelimiters)) {
    std::string key;
    std::string label;
    if (RE2::PartialMatch(piece, RequestParamMatcher(), &key, &label)) {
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
  if (Matcher == nullptr || path.empty() || verb != Verb) return {};
  const std::vector<std::string_view> parts = SplitAll(path, '?');

  const int groups = Matcher->NumberOfCapturingGroups();
  std::vector<std::string> values(static_cast<std::size_t>(groups));
  std::vector<RE2::Arg> args(values.size());
  std::vector<const RE2::Arg*> arg_ptrs(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    args[i] = RE2::Arg(&values[i]);
    arg_ptrs[i] = &args[i];
  }
  if (!RE2::PartialMatchN(parts[0], *Matcher, arg_ptrs.data(), groups)) return {};
  if (unescape) {
    for (std::string& v : values) {
      if (auto decoded = PathUnescape(v)) v = *std::move(decoded);
    }
  }

  MatchResult result;
  result.path_values = std::move(values);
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
    auto& labels = result.labels.emplace();
    for (const keyLabel& kl : KeyLabels) {
      const std::string prefix = kl.Key + "=";
      for (const std::string& piece : pieces) {
        if (!piece.starts_with(prefix)) continue;
        std::string value = piece.substr(prefix.size());
        if (unescape) {
          auto decoded = QueryUnescape(value);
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
