// Front matter of markdown pages.
//
// A page starts with a YAML block between two lines of three dashes; the rest
// is its body. Unmarshal decodes the block onto a record (leniently: keys the
// record does not declare are ignored) and stores the body into the record's
// body field, the first field tagged fm:"content".
//
// A record takes part with two functions in its own namespace: the
// YamlDecodeFields of platform/yaml/decode.h for its YAML keys, and
//
//   std::vector<frontmatter::Field> FrontMatterFields(Page& p) {
//     return {{"title", R"(yaml:"title")", &p.Title},
//             {"Content", R"(fm:"content" yaml:"-")", &p.Content}};
//   }
//
// which lists its fields with their tags, so the body field can be found by
// its tag. The errors below are fixed values; test for them with Is. All
// functions are safe to call from several threads on distinct records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/yaml/decode.h"

namespace frontmatter {

extern const platform::Error ErrMissingFrontMatter;     // "missing frontmatter header"
extern const platform::Error ErrMissingSeparator;       // "found a heading '---' without separator '---'"
extern const platform::Error ErrFailedYAMLUnmarshal;    // "could not unmarshal frontmatter yaml"
extern const platform::Error ErrNoContentField;         // "missing content field"
extern const platform::Error ErrUnexported;             // "cannot set an unexported content field"
extern const platform::Error ErrWrongContentFieldType;  // "no content field with the right type"

// True when err is sentinel or wraps it.
bool Is(const platform::Error& err, const platform::Error& sentinel);

// One field of a record as the body lookup sees it. A text field is a
// std::string; a reference to text is a std::optional<std::string>, which
// is set to a copy of the body; any other type is listed as std::monostate.
struct Field {
  using Slot = std::variant<std::monostate, std::string*, std::optional<std::string>*>;
  std::string_view name;
  std::string_view tag;  // key:"value" pairs separated by blanks
  Slot slot;
  bool exported = true;  // false for a field that cannot be set from outside
};

// The value of key in a field tag, or nothing.
std::optional<std::string_view> lookupTag(std::string_view tag, std::string_view key);

// The first field whose tag has value under key, or null.
const Field* findField(const std::vector<Field>& fields, std::string_view key,
                       std::string_view value);

// Stores text into the field that findField picks.
platform::Error writeString(const std::vector<Field>& fields, std::string_view key,
                            std::string_view value, std::string_view text);

// Splits a page into its YAML block and its body. The page's CRLF line ends
// have been turned into LF already.
platform::Error split(std::string_view page, std::string_view& yaml, std::string_view& body);

// Whether `start`, the first bytes of a page, decides what Unmarshal finds in
// the page's YAML block: either the page cannot begin with the opening line,
// or `start` holds the closing dashes. A reader that only wants the block may
// stop reading then; Unmarshal of `start` gives the same block (and the body
// as far as it was read). `searched` keeps how far earlier calls looked, so
// that a page read piece by piece is searched once; start it at 0.
bool holdsBlock(std::string_view start, std::size_t& searched);

// Turns every CR LF into LF; a text without CR LF comes back as it was.
std::string normaliseLineEnds(std::string_view data);

template <class T>
platform::Error Unmarshal(std::string_view data, T& target) {
  std::string text = normaliseLineEnds(data);
  std::string_view yaml, body;
  if (platform::Error err = split(text, yaml, body)) return err;
  if (platform::Error err = platform::yaml_decode(yaml, target, /*strict=*/false)) {
    return platform::Error::Wrapped(
        ErrFailedYAMLUnmarshal.message() + ": " + err.message(), ErrFailedYAMLUnmarshal);
  }
  return writeString(FrontMatterFields(target), "fm", "content", body);
}

}  // namespace frontmatter
