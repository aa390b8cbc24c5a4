/*
 * Maps an operation's HTTP binding onto request and response records and back. Path joins a root
 * with the URI template, fills path labels from the record members that LabelMembers names, and
 * expands the query template. ResponseCode picks a status from a fixed code or from a member. The
 * header and query functions copy between Header or Values maps and members found through the
 * record's RecordType. Members are read through Member::read as scalars, scalar lists or string
 * maps, and are written only through a record reached by a non-const reference.
 */
#include "pelvarmodel/operation/http_endpoint.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "pelvarmodel/operation/url_escape.h"
#include "platform/gofmt/gofmt.h"

namespace pelvarmodel::operation {

using platform::Error;
using platform::gofmt::Quote;

namespace {

// Bounds of a 32-bit status; ResponseCode clamps unsigned and floating members to them.
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMinInt32 = std::numeric_limits<std::int32_t>::min();

// A label in a template: "{", one or more word characters, an optional "+",
// "}"; the braces stand for themselves.
const RE2 paramMatcher(R"({\w+\+?})");

// The type of a member that receives one header value: optional text.
const std::string stringType = platform::gofmt::TypeName<std::optional<std::string>>();

// One label found by FindLabel; pos and len locate the text with its braces inside the searched
// string, so a caller can replace it in place.
struct LabelAt {
  std::size_t pos;
  std::size_t len;
  std::string_view text;  // with braces: "{contentId}"
  std::string_view name;  // without braces and "+": "contentId"
};

// ASCII letters, digits and underscore, the same set as RE2's \w; CanonicalHeaderKey also counts
// these as token characters.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds the first label at or after from; a from past the end yields nothing instead of an
// out-of-range search. For "/items/{key+}" the result has pos 7, len 6, text "{key+}" and name
// "key".
std::optional<LabelAt> FindLabel(std::string_view s, std::size_t from = 0) {
  re2::StringPiece found;
  if (from > s.size() || !paramMatcher.Match(s, from, s.size(), RE2::UNANCHORED, &found, 1)) {
    return std::nullopt;
  }
  const auto pos = static_cast<std::size_t>(found.data() - s.data());
  const std::string_view text = s.substr(pos, found.size());
  std::string_view name = text.substr(1, text.size() - 2);
  if (name.ends_with('+')) name.remove_suffix(1);
  return LabelAt{pos, text.size(), text, name};
}

std::vector<std::string> FindLabels(std::string_view s) {
  std::vector<std::string> out;
  // Each search resumes just after the previous label, so labels are listed in order and a
  // repeated label appears once per occurrence.
  for (auto at = FindLabel(s); at; at = FindLabel(s, at->pos + at->len)) {
    out.emplace_back(at->text);
  }
  return out;
}

Error ExpectedStruct(const AnyValue& data) {
  return Error::Traced(fmt::format("expected struct but given value of type {}", data.TypeName()));
}

Error NoFieldForValue(std::string_view member, const AnyValue& data) {
  return Error::Traced(
      fmt::format("no field found for name {} in type {}", Quote(member), data.TypeName()));
}

Error NoFieldInType(std::string_view member, const Record& rec) {
  return Error::Traced(fmt::format("no field found for name {} in type {}", Quote(member),
                                   rec.PelvarRecordType().name()));
}

// The record that a writing operation may change. A record handed over by
// value (or as a const reference) cannot be written: writing it would only
// change a copy, so the caller gets an error instead.
platform::Result<Record*> WritableRecord(const AnyValue& data) {
  // A non-record is reported before a read-only one, so a scalar gets the "expected struct"
  // message.
  if (data.record() == nullptr) return platform::Fail(ExpectedStruct(data));
  if (data.mutable_record() == nullptr) {
    return platform::Fail(Error::Traced(fmt::format(
        "cannot set members of a value of type {}; a reference to it is needed", data.TypeName())));
  }
  return data.mutable_record();
}

// Text of one scalar for a path, query or header; a double is formatted as float32 when the
// member's type name ends in "float32", so the text follows the member's declared width.
std::string ScalarText(const Scalar& v, const Member& m) {
  struct Visitor {
    const Member& m;
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      if (m.type_name.ends_with("float32")) {
        return platform::gofmt::FormatFloat32(static_cast<float>(d));
      }
      return platform::gofmt::FormatFloat(d);
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{m}, v);
}

bool IsScalarKind(Kind k) {
  return k == Kind::kBool || k == Kind::kInt || k == Kind::kUint || k == Kind::kFloat ||
         k == Kind::kString;
}

// Texts of a member: none when the member is absent, one per element of a scalar list, one for a
// scalar; records, maps and other kinds fail. An unknown member name fails with the record type's
// name.
platform::Result<std::vector<std::string>> stringsFromMember(const Record& rec,
                                                             std::string_view memberName) {
  const Member* m = rec.PelvarRecordType().Find(memberName);
  if (m == nullptr) return platform::Fail(NoFieldInType(memberName, rec));
  const MemberValue v = m->read(rec);
  if (!v.present) return std::vector<std::string>{};
  std::vector<std::string> out;
  if (m->kind == Kind::kList && IsScalarKind(m->element_kind)) {
    for (const Scalar& e : v.elements) out.push_back(ScalarText(e, *m));
  } else if (IsScalarKind(m->kind)) {
    out.push_back(ScalarText(v.scalar, *m));
  } else {
    // Records, maps and other values have no text form of their own.
    return platform::Fail(Error::Traced(fmt::format("unsupported type {}", m->type_name)));
  }
  return out;
}

// The first LabelMembers entry whose Label equals the label decides. With no record, every mapped
// label has no values, but an unmapped label is an error even then.
platform::Result<std::vector<std::string>> paramMatchToMemberString(
    std::string_view label, const std::vector<LabelMember>& members, const Record* rec) {
  for (const LabelMember& lm : members) {
    if (lm.Label != label) continue;
    if (rec == nullptr) return std::vector<std::string>{};
    return stringsFromMember(*rec, lm.Member);
  }
  return platform::Fail(
      Error::Traced(fmt::format("no mapping found for HTTP label {}", Quote(label))));
}

std::string firstOrEmpty(const std::vector<std::string>& values) {
  return values.empty() ? std::string() : values.front();
}

// Replaces only the first occurrence, so Path can give repeated labels successive values.
std::string ReplaceFirst(std::string s, std::string_view old_text, std::string_view new_text) {
  const std::size_t at = s.find(old_text);
  if (at != std::string::npos) s.replace(at, old_text.size(), new_text);
  return s;
}

// Expands the query template piece by piece and rejoins the pieces with "&". When a key={label}
// piece's value is exactly one label, the piece becomes key=v for each value: tag={tags} with tags
// ["x","y"] gives "tag=x&tag=y". A label inside a longer value, as in range=0-{end}, takes only
// the first value. Every value is query-escaped.
platform::Result<std::string> buildQueryString(std::string_view tpl,
                                               const std::vector<LabelMember>& members,
                                               const Record* rec) {
  std::string query;
  bool first = true;
  for (std::string piece : splitAny(tpl, "&;")) {
    const std::size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      const std::string key = piece.substr(0, eq);
      const std::string value = piece.substr(eq + 1);
      if (auto at = FindLabel(value)) {
        auto vals = paramMatchToMemberString(at->name, members, rec);
        if (!vals) return platform::Fail(vals.error());
        // The label is only part of the value: its first value (empty when there is none) is
        // spliced in and the surrounding text is kept.
        if (at->len != value.size()) {
          piece = key + "=" + value.substr(0, at->pos) + QueryEscape(firstOrEmpty(*vals)) +
                  value.substr(at->pos + at->len);
        } else {
          // A member with no values leaves the piece empty.
          std::string joined;
          for (const std::string& v : *vals) {
            if (!joined.empty()) joined += '&';
            joined += key + "=" + QueryEscape(v);
          }
          piece = joined;
        }
      }
    }
    // Labels left anywhere in the piece take their first value.
    std::size_t from = 0;
    // Resuming after the inserted text keeps a replacement value from being scanned as a new
    // label.
    while (auto at = FindLabel(piece, from)) {
      auto vals = paramMatchToMemberString(at->name, members, rec);
      if (!vals) return platform::Fail(vals.error());
      const std::string repl = QueryEscape(firstOrEmpty(*vals));
      piece.replace(at->pos, at->len, repl);
      from = at->pos + repl.size();
    }
    if (!first) query += '&';
    query += piece;
    first = false;
  }
  return query;
}

// Header texts go onto the wire as they are, so a line break inside one
// would start a new header or end the header block.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The name is checked before the value, so a bad name is reported even when its value is also bad.
Error CheckHeader(std::string_view name, std::string_view value) {
  if (HasLineBreak(name)) {
    return Error::Traced(
        fmt::format("header name {} holds a carriage return or a line feed", Quote(name)));
  }
  if (HasLineBreak(value)) {
    return Error::Traced(fmt::format("value {} of header {} holds a carriage return or a line feed",
                                     Quote(value), Quote(name)));
  }
  return {};
}

// Fills headers from a record. The all-headers map member, when named, comes first, and its
// entries replace existing values under the same name. Then each HeaderMember appends its member's
// texts. Every text is checked for line breaks before it is stored, and entries already stored
// stay in place when a later one fails.
Error headersFromStruct(Header& headers, const AnyValue& data, const std::string& all_member,
                        const std::vector<HeaderMember>& members) {
  const Record* rec = data.record();
  if (rec == nullptr) return ExpectedStruct(data);
  if (!all_member.empty()) {
    const Member* m = rec->PelvarRecordType().Find(all_member);
    if (m == nullptr) return NoFieldForValue(all_member, data);
    const MemberValue v = m->read(*rec);
    // A null map pointer means the member holds no map, so nothing is added.
    if (m->kind == Kind::kStringMap) {
      if (v.string_map != nullptr) {
        for (const auto& [name, value] : *v.string_map) {
          if (Error err = CheckHeader(name, value)) return err;
          headers[name] = {value};
        }
      }
    } else if (m->kind == Kind::kStringListMap) {
      if (v.string_list_map != nullptr) {
        // All values of a name are checked before any of them is stored.
        for (const auto& [name, values] : *v.string_list_map) {
          for (const std::string& value : values) {
            if (Error err = CheckHeader(name, value)) return err;
          }
          headers[name] = values;
        }
      }
    } else {
      return Error::Traced("target for populating all headers must be a map");
    }
  }
  for (const HeaderMember& hm : members) {
    auto values = stringsFromMember(*rec, hm.Member);
    if (!values) return values.error();
    for (const std::string& value : *values) {
      if (Error err = CheckHeader(hm.Header, value)) return err;
      headers[hm.Header].push_back(value);
    }
  }
  return {};
}

// Copies a whole collection into the named map member; an empty name does nothing. A list map
// takes every value, while a plain string map keeps only the first value of each name, or "" for
// an empty list. Entries under other names are kept.
Error populateMapFromMember(const std::string& memberName, Record& rec, const AnyValue& data,
                            const std::map<std::string, std::vector<std::string>>& collection) {
  if (memberName.empty()) return {};
  const Member* m = rec.PelvarRecordType().Find(memberName);
  if (m == nullptr) return NoFieldForValue(memberName, data);
  if (m->mutable_string_list_map) {
    StringListMap& target = *m->mutable_string_list_map(rec);
    for (const auto& [name, values] : collection) target[name] = values;
    return {};
  }
  if (m->mutable_string_map) {
    StringMap& target = *m->mutable_string_map(rec);
    for (const auto& [name, values] : collection) target[name] = firstOrEmpty(values);
    return {};
  }
  return Error::Traced("target for populating must be a map");
}

// Only members whose type is stringType (optional text) and that offer set_text can take a header
// value; any other type fails.
Error setStructMember(const std::string& value, Record& rec, const std::string& memberName) {
  const Member* m = rec.PelvarRecordType().Find(memberName);
  if (m == nullptr) return NoFieldInType(memberName, rec);
  if (m->type_name != stringType || !m->set_text) {
    return Error::Traced(fmt::format("unsupported type {}", m->type_name));
  }
  m->set_text(rec, value);
  return {};
}

Error structFromQueryString(const Values& values, const AnyValue& data,
                            const std::string& memberName) {
  auto rec = WritableRecord(data);
  if (!rec) return rec.error();
  return populateMapFromMember(memberName, **rec, data, values);
}

// Fills the all-headers map first, then sets each HeaderMember from the first value stored under
// the canonical form of its header name. A missing header leaves its member untouched.
Error structFromHeaders(const Header& headers, const AnyValue& data, const std::string& all_member,
                        const std::vector<HeaderMember>& members) {
  auto rec = WritableRecord(data);
  if (!rec) return rec.error();
  if (Error err = populateMapFromMember(all_member, **rec, data, headers)) return err;
  for (const HeaderMember& hm : members) {
    // The lookup uses the canonical key, so "x-trace-id" is found only if the map holds it as
    // "X-Trace-Id".
    auto it = headers.find(CanonicalHeaderKey(hm.Header));
    if (it == headers.end()) continue;
    if (Error err = setStructMember(firstOrEmpty(it->second), **rec, hm.Member)) return err;
  }
  return {};
}

// The decimal reading of a text, failing with the messages of a strict
// integer parser.
platform::Result<std::int64_t> Atoi(const std::string& s) {
  // Accepts one optional sign followed by one or more decimal digits and nothing else, so "", "-",
  // "+" and " 1" are invalid syntax. The magnitude may reach 2^63 only when negative:
  // "-9223372036854775808" parses, while "9223372036854775808" and any overflow of from_chars are
  // out of range.
  std::string_view digits = s;
  const bool neg = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") ==
                                                 std::string_view::npos;
  if (!all_digits) {
    return platform::Fail(
        Error::Traced(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(s))));
  }
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  const std::uint64_t limit =
      neg ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec != std::errc() || mag > limit) {
    return platform::Fail(
        Error::Traced(fmt::format("strconv.Atoi: parsing {}: value out of range", Quote(s))));
  }
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the int64 minimum without
  // signed overflow.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

}  // namespace

// Builds the matcher once, from the verb and uri of the first call. Later calls return that same
// matcher whatever they pass, and concurrent first calls wait for the single build.
const RequestMatcher& detail::MatcherCache::Get(std::string_view verb, std::string_view uri) const {
  std::call_once(once_, [&] { matcher_ = std::make_unique<RequestMatcher>(NewRequestMatcher(verb, uri)); });
  return *matcher_;
}

// An empty RequestVerb means POST.
std::string HTTPEndpoint::Verb() const { return RequestVerb.empty() ? "POST" : RequestVerb; }

// An endpoint without a URI has no matcher.
const RequestMatcher* HTTPEndpoint::Matcher() const {
  if (URI.empty()) return nullptr;
  return &requestMatcher.Get(Verb(), URI);
}

platform::Result<std::string> HTTPEndpoint::Path(std::string_view root, const AnyValue& data) const {
  std::string base(root);
  if (URI.starts_with('/')) {
    if (base.ends_with('/')) base.pop_back();
  } else if (!base.empty() && !base.ends_with('/')) {
    base += '/';
  }
  const std::size_t q = URI.find('?');
  std::string path = base + URI.substr(0, q);
  const std::string query_tpl = q == std::string::npos ? std::string() : URI.substr(q + 1);

  const std::vector<std::string> labels = FindLabels(path);
  // Without input no label can be filled, so any label in the path or the query is an error; a URI
  // without labels works with absent data.
  if (data.absent() && (!labels.empty() || FindLabel(query_tpl))) {
    return platform::Fail(
        Error::Traced(fmt::format("nil input given for URI with parameters: {}", Quote(URI))));
  }
  if (!data.absent() && data.record() == nullptr) return platform::Fail(ExpectedStruct(data));
  const Record* rec = data.record();

  // Occurrences are filled in turn: each value of the member replaces the next remaining
  // occurrence of the label, escaped for a path. An absent member or an empty list fails.
  for (const std::string& label : labels) {
    const auto at = FindLabel(label);
    auto values = paramMatchToMemberString(at->name, LabelMembers, rec);
    if (!values) return platform::Fail(values.error());
    if (values->empty()) {
      return platform::Fail(Error::Traced(
          fmt::format("required replacement value for {} is nil/empty", Quote(label))));
    }
    for (const std::string& v : *values) path = ReplaceFirst(std::move(path), label, PathEscape(v));
  }
  auto query = buildQueryString(query_tpl, LabelMembers, rec);
  if (!query) return platform::Fail(query.error());
  // An empty expanded query adds no "?".
  if (query->empty()) return path;
  return path + "?" + *query;
}

// A non-zero StaticResponseCode wins. Next comes 200 when no member is named or there is no data,
// and otherwise the member's value decides. A zero or absent value also means 200, and any other
// value must lie in 100 to 511. Failures come back as 500 together with an error.
HTTPEndpoint::Status HTTPEndpoint::ResponseCode(const AnyValue& data) const {
  if (StaticResponseCode != 0) return {StaticResponseCode, {}};
  if (ResponseCodeMember.empty() || data.absent()) return {200, {}};
  const Record* rec = data.record();
  if (rec == nullptr) return {500, ExpectedStruct(data)};
  const Member* m = rec->PelvarRecordType().Find(ResponseCodeMember);
  if (m == nullptr) return {500, NoFieldForValue(ResponseCodeMember, data)};
  const MemberValue v = m->read(*rec);
  const auto invalid = [&](std::string_view shown) {
    return Status{500,
                  Error::Traced(fmt::format(
                      "status from member {} is invalid: {} (value may be inaccurate if large)",
                      Quote(ResponseCodeMember), shown))};
  };
  std::int64_t status = 0;
  if (v.present) {
    switch (m->kind) {
      case Kind::kInt:
        status = std::get<std::int64_t>(v.scalar);
        break;
      case Kind::kUint: {
        const std::uint64_t u = std::get<std::uint64_t>(v.scalar);
        // An unsigned value above the int32 maximum is clamped to it, which then fails the range
        // check.
        status = u > static_cast<std::uint64_t>(kMaxInt32) ? kMaxInt32 : static_cast<std::int64_t>(u);
        break;
      }
      case Kind::kFloat: {
        double d = std::get<double>(v.scalar);
        // Converting NaN to an integer is undefined; it is no status at all.
        if (std::isnan(d)) return invalid("NaN");
        // A float outside the int32 range becomes the int32 maximum and fails the range check; one
        // inside is truncated toward zero, so 201.9 gives 201.
        if (d > static_cast<double>(kMaxInt32) || d < static_cast<double>(kMinInt32)) {
          d = static_cast<double>(kMaxInt32);
        }
        status = static_cast<std::int64_t>(d);
        break;
      }
      case Kind::kString: {
        // Text is read with Atoi, so "404" gives 404, while " 404" or "4o4" fail with a wrapped
        // parse error.
        auto parsed = Atoi(std::get<std::string>(v.scalar));
        if (!parsed) {
          const Error cause = parsed.error();
          return {500,
                  Error::TracedWrapped(fmt::format("cannot convert value from member {} to int: {}",
                                                   Quote(ResponseCodeMember), cause.message()),
                                       cause)};
        }
        status = *parsed;
        break;
      }
      // Any other kind leaves status at 0, which means 200.
      default:
        break;
    }
  }
  if (status == 0) return {200, {}};
  if (status >= 100 && status <= 511) return {status, {}};
  return invalid(std::to_string(status));
}

// With no header members configured, the data is not inspected at all, so any value passes.
Error HTTPEndpoint::StructToRequestHeaders(Header& headers, const AnyValue& data) const {
  if (RequestAllHeadersMember.empty() && RequestHeaderMembers.empty()) return {};
  return headersFromStruct(headers, data, RequestAllHeadersMember, RequestHeaderMembers);
}

Error HTTPEndpoint::StructToResponseHeaders(Header& headers, const AnyValue& data) const {
  if (ResponseAllHeadersMember.empty() && ResponseHeaderMembers.empty()) return {};
  return headersFromStruct(headers, data, ResponseAllHeadersMember, ResponseHeaderMembers);
}

// As in the outgoing direction, no configured members means nothing is written and the data is not
// required to be a writable record.
Error HTTPEndpoint::RequestHeadersToStruct(const Header& headers, const AnyValue& data) const {
  if (RequestAllHeadersMember.empty() && RequestHeaderMembers.empty()) return {};
  return structFromHeaders(headers, data, RequestAllHeadersMember, RequestHeaderMembers);
}

Error HTTPEndpoint::ResponseHeadersToStruct(const Header& headers, const AnyValue& data) const {
  if (ResponseAllHeadersMember.empty() && ResponseHeaderMembers.empty()) return {};
  return structFromHeaders(headers, data, ResponseAllHeadersMember, ResponseHeaderMembers);
}

Error HTTPEndpoint::RequestQueryStringToStruct(const Values& values, const AnyValue& data) const {
  if (RequestQueryStringMember.empty()) return {};
  return structFromQueryString(values, data, RequestQueryStringMember);
}

// Letters at the start and after each "-" become upper case and all others lower case, so
// "content-type" gives "Content-Type" and "x_ID" gives "X_id". A name holding any character
// outside the token set, such as a space, is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool token = IsWordChar(c) || kTokenPunct.find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// ---- Forms for an absent endpoint

std::string Verb(const HTTPEndpoint* e) { return e ? e->Verb() : "POST"; }
// These free forms give the defaults for an absent endpoint: verb POST, an empty raw path, no
// matcher, the root itself as the path, status 200, and no error from any header or query copy.
std::string RawPath(const HTTPEndpoint* e) { return e ? e->URI : std::string(); }
const RequestMatcher* Matcher(const HTTPEndpoint* e) { return e ? e->Matcher() : nullptr; }
platform::Result<std::string> Path(const HTTPEndpoint* e, std::string_view root,
                                   const AnyValue& data) {
  if (!e) return std::string(root);
  return e->Path(root, data);
}
HTTPEndpoint::Status ResponseCode(const HTTPEndpoint* e, const AnyValue& data) {
  if (!e) return {200, {}};
  return e->ResponseCode(data);
}
Error StructToRequestHeaders(const HTTPEndpoint* e, Header& headers, const AnyValue& data) {
  return e ? e->StructToRequestHeaders(headers, data) : Error();
}
Error StructToResponseHeaders(const HTTPEndpoint* e, Header& headers, const AnyValue& data) {
  return e ? e->StructToResponseHeaders(headers, data) : Error();
}
Error RequestHeadersToStruct(const HTTPEndpoint* e, const Header& headers, const AnyValue& data) {
  return e ? e->RequestHeadersToStruct(headers, data) : Error();
}
Error ResponseHeadersToStruct(const HTTPEndpoint* e, const Header& headers, const AnyValue& data) {
  return e ? e->ResponseHeadersToStruct(headers, data) : Error();
}
Error RequestQueryStringToStruct(const HTTPEndpoint* e, const Values& values, const AnyValue& data) {
  return e ? e->RequestQueryStringToStruct(values, data) : Error();
}

}  // namespace pelvarmodel::operation
