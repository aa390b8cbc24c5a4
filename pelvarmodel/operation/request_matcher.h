// Decides whether an HTTP request belongs to an operation's endpoint.
//
// A matcher is built from the endpoint's verb and URI template: labels in the
// path part become capture groups ("{id}" matches one segment, "{rest+}"
// everything up to the query), query entries of the form key={label} feed
// labels, other entries must occur as written (key=value) or as keys (key).
// Template text outside labels is written into the pattern unescaped, so a
// character with a meaning in patterns keeps it. Matching works on
// characters; a byte of the path that is not part of valid UTF-8 counts as
// one character and is captured as it is.
//
// A matcher is immutable once built and may be used from any thread;
// matching compiles nothing.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace pelvarmodel::operation {

struct keyLabel {
  std::string Key;
  std::string Label;  // as written in the template, with its "+" when it has one
};

struct MatchResult {
  bool matched = false;
  std::vector<std::string> path_values;  // one per capture group, in order
  // Query values by label; none when the template has no query labels.
  std::optional<std::map<std::string, std::vector<std::string>>> labels;
};

struct RequestMatcher {
  // The path pattern; null when the template's path does not compile (the
  // matcher then matches nothing).
  std::shared_ptr<const re2::RE2> Matcher;
  std::string Verb;
  std::vector<std::string> QueryExact;
  std::vector<std::string> RequiredKeys;
  std::vector<keyLabel> KeyLabels;

  // Percent-decodes path values ("+" stays) and query values ("+" is a blank).
  MatchResult Match(std::string_view verb, std::string_view path) const;
  MatchResult MatchNoUnescape(std::string_view verb, std::string_view path) const;
  bool Matches(std::string_view verb, std::string_view path) const;

 private:
  MatchResult match(std::string_view verb, std::string_view path, bool unescape) const;
};

RequestMatcher NewRequestMatcher(std::string_view verb, std::string_view uri);

// Splits value at each delimiter, dropping empty pieces except the last:
// "a=1&&b=2;c=3" gives a=1, b=2, c=3; "a=1&" gives a=1 and ""; "" gives "".
std::vector<std::string> splitAny(std::string_view value, std::string_view delimiters);

}  // namespace pelvarmodel::operation
