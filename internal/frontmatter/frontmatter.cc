/*
 * Splits a markdown page into its YAML block and its body, and stores the body into the record
 * field picked by tag. Unmarshal runs normaliseLineEnds, then split, whose views point into that
 * normalised copy, then the YAML decoder, and last writeString, which finds the field through
 * findField and lookupTag. holdsBlock works on the raw bytes and finds the same closing line as
 * split, so a reader can stop early and still get the same block.
 */
#include "internal/frontmatter/frontmatter.h"

#include <algorithm>

namespace frontmatter {

const platform::Error ErrMissingFrontMatter =
    platform::Error::WithKind("frontmatter.ErrMissingFrontMatter", "missing frontmatter header");
const platform::Error ErrMissingSeparator = platform::Error::WithKind(
    "frontmatter.ErrMissingSeparator", "found a heading '---' without separator '---'");
const platform::Error ErrFailedYAMLUnmarshal = platform::Error::WithKind(
    "frontmatter.ErrFailedYAMLUnmarshal", "could not unmarshal frontmatter yaml");
const platform::Error ErrNoContentField =
    platform::Error::WithKind("frontmatter.ErrNoContentField", "missing content field");
const platform::Error ErrUnexported = platform::Error::WithKind(
    "frontmatter.ErrUnexported", "cannot set an unexported content field");
const platform::Error ErrWrongContentFieldType = platform::Error::WithKind(
    "frontmatter.ErrWrongContentFieldType", "no content field with the right type");

// Compares kinds only, so a wrapped error, such as the YAML failure built in Unmarshal, matches
// its sentinel whatever its message.
bool Is(const platform::Error& err, const platform::Error& sentinel) {
  return err.Is(sentinel.kind());
}

// Walks name:"value" pairs from left to right. A pair with no quote right after its colon, or with
// no closing quote, ends the walk, and no later pair matches. Example: for fm:"content" yaml:"-"
// and key yaml, the first pair is passed over up to its closing quote, the blank is skipped, and
// "-" is returned.
std::optional<std::string_view> lookupTag(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t start = tag.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    tag.remove_prefix(start);
    size_t colon = tag.find(':');
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"') break;
    std::string_view name = tag.substr(0, colon);
    size_t end = tag.find('"', colon + 2);
    if (end == std::string_view::npos) break;
    std::string_view value = tag.substr(colon + 2, end - colon - 2);
    if (name == key) return value;
    tag.remove_prefix(end + 1);
  }
  return std::nullopt;
}

const Field* findField(const std::vector<Field>& fields, std::string_view key,
                       std::string_view value) {
  for (const Field& f : fields) {
    if (lookupTag(f.tag, key) == value) return &f;
  }
  return nullptr;
}

platform::Error writeString(const std::vector<Field>& fields, std::string_view key,
                            std::string_view value, std::string_view text) {
  const Field* f = findField(fields, key, value);
  // The checks run in this order, so a field that is both unexported and of the wrong type reports
  // ErrUnexported.
  if (f == nullptr) return ErrNoContentField;
  if (!f->exported) return ErrUnexported;
  if (auto* s = std::get_if<std::string*>(&f->slot)) {
    **s = text;
    return {};
  }
  if (auto* p = std::get_if<std::optional<std::string>*>(&f->slot)) {
    **p = std::string(text);
    return {};
  }
  return ErrWrongContentFieldType;
}

bool holdsBlock(std::string_view start, std::size_t& searched) {
  constexpr std::string_view kOpenLf = "---\n", kOpenCrLf = "---\r\n";
  std::size_t open = 0;
  if (start.starts_with(kOpenLf)) {
    open = kOpenLf.size();
  } else if (start.starts_with(kOpenCrLf)) {
    open = kOpenCrLf.size();
  } else {
    // Decided unless what is there may still grow into an opening line.
    return !kOpenLf.starts_with(start) && !kOpenCrLf.starts_with(start);
  }
  // Turning CR LF into LF keeps every LF, so the closing "\n---" of the
  // normalised text is the first one in the bytes as read.
  if (start.find("\n---", std::max(searched, open)) != std::string_view::npos) return true;
  // The next call starts three bytes before the current end, so a "\n---" cut by the end of this
  // piece is still found. For example, "---\nab\n--" (9 bytes) leaves searched at 6, which is
  // where the next call's "\n---" begins.
  searched = std::max(open, start.size() - std::min<std::size_t>(start.size(), 3));
  return false;
}

std::string normaliseLineEnds(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    size_t cr = data.find("\r\n", i);
    if (cr == std::string_view::npos) {
      out.append(data.substr(i));
      break;
    }
    out.append(data.substr(i, cr - i));
    out += '\n';
    i = cr + 2;
  }
  return out;
}

platform::Error split(std::string_view page, std::string_view& yaml, std::string_view& body) {
  // Only an exact "---\n" opens a block. A trailing blank, a leading newline or a byte-order mark
  // fails here.
  if (!page.starts_with("---\n")) return ErrMissingFrontMatter;
  std::string_view rest = page.substr(4);
  // Any "\n---" inside rest closes the block, so "----" closes it too and leaves "-" in the body.
  // A "---" right after the opening line has no newline before it inside rest, so it is not found.
  size_t sep = rest.find("\n---");
  if (sep == std::string_view::npos) return ErrMissingSeparator;
  yaml = rest.substr(0, sep);
  body = rest.substr(sep + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  return {};
}

}  // namespace frontmatter
