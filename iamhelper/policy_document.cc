/*
 * Converts IAM policy documents between the record types and JSON text in both directions. Writing
 * builds an ordered_json tree through StatementJSON and PrincipalJSON, leaving out empty strings,
 * empty lists and absent principals, then dumps it compactly and passes the text through
 * EscapeForEmbedding. Reading runs the other way: ParsePolicyDocument parses without exceptions,
 * ReadPolicyDocument reads Version and Id, and ReadStatement accepts one statement object or a
 * list, each read by ReadOneStatement, whose name lists go through ReadStringOrSlice. Readers stop
 * at the first failing field and pass its error up, except ReadStatement, which replaces it with
 * one fixed message.
 */
#include "iamhelper/policy_document.h"

#include <fmt/format.h>

namespace iamhelper {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Error;
using platform::Fail;
using platform::Result;

// The tests compare these exact texts, so rewording either one breaks StringOrSliceTest or
// StatementTest.
constexpr std::string_view kNotStringOrSlice = "field neither slice or string";
constexpr std::string_view kNotStatement = "field neither statement or slice of statements";

// An empty list leaves the key out entirely rather than writing []; a one-element list is still
// written as a JSON list, never as a bare string.
void PutList(ordered_json& obj, const char* key, const stringOrSlice& list) {
  if (!list.empty()) obj[key] = list;
}

void PutText(ordered_json& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj[key] = text;
}

ordered_json PrincipalJSON(const Principal& p) {
  ordered_json obj = ordered_json::object();
  PutList(obj, "ZVS", p.ZVS);
  PutList(obj, "Federated", p.Federated);
  PutList(obj, "Service", p.Service);
  return obj;
}

ordered_json StatementJSON(const PolicyStatement& s) {
  ordered_json obj = ordered_json::object();
  PutText(obj, "Sid", s.Sid);
  PutText(obj, "Effect", s.Effect);
  // Presence is tracked by the optional, not by content, so a present but empty Principal is
  // written as {} while empty lists are dropped.
  if (s.Principal) obj["Principal"] = PrincipalJSON(*s.Principal);
  if (s.NotPrincipal) obj["NotPrincipal"] = PrincipalJSON(*s.NotPrincipal);
  PutList(obj, "Action", s.Action);
  PutList(obj, "NotAction", s.NotAction);
  PutList(obj, "Resource", s.Resource);
  PutList(obj, "NotResource", s.NotResource);
  if (!s.Condition.empty()) {
    ordered_json cond = ordered_json::object();
    // Condition is a std::map, so its keys come out sorted rather than in the order they were
    // read.
    for (const auto& [k, v] : s.Condition) cond[k] = v;
    obj["Condition"] = std::move(cond);
  }
  return obj;
}

// Policy text may travel inside HTML or script, so the characters that could
// end such a context are written as escapes, as other policy writers do.
std::string EscapeForEmbedding(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      // Escaping runs on the finished text, and '<', '>' and '&' can only occur inside JSON
      // strings there, so each escape decodes back to the same character in any JSON reader.
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      // U+2028 and U+2029 arrive as the UTF-8 bytes E2 80 A8 and E2 80 A9; all three bytes become
      // one six-character escape, and i skips the two continuation bytes. An E2 too close to the
      // end for the check is copied unchanged.
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// An absent key and an explicit null both read as an empty string, the same value the writer
// leaves out; any other non-string type is an error naming the key and the JSON type.
Result<std::string> ReadText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(Error::New(fmt::format("cannot read {} of type {} as text", key, it->type_name())));
  }
  return it->get<std::string>();
}

// Unlike ReadText, only an absent key gives an empty list; a null value reaches ReadStringOrSlice
// and fails there.
Result<stringOrSlice> ReadListField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return stringOrSlice{};
  return ReadStringOrSlice(*it);
}

// Only objects are accepted, so a bare string principal such as "*" is an error. Keys other than
// the three listed are ignored.
Result<Principal> ReadPrincipal(const json& value) {
  if (!value.is_object()) {
    return Fail(Error::New(fmt::format("cannot read {} as a principal", value.type_name())));
  }
  Principal p;
  for (auto [key, field] : {std::pair{"ZVS", &p.ZVS}, std::pair{"Federated", &p.Federated},
                            std::pair{"Service", &p.Service}}) {
    auto list = ReadListField(value, key);
    if (!list) return Fail(list.error());
    *field = std::move(*list);
  }
  return p;
}

Result<std::optional<Principal>> ReadOptionalPrincipal(const json& obj, const char* key) {
  auto it = obj.find(key);
  // Absent and null both leave the optional empty, which the writer then omits.
  if (it == obj.end() || it->is_null()) return std::optional<Principal>();
  auto p = ReadPrincipal(*it);
  if (!p) return Fail(p.error());
  return std::optional<Principal>(std::move(*p));
}

// Fields are read in a fixed order (text, principals, lists, Condition), unknown keys are ignored,
// and the first error met is returned.
Result<PolicyStatement> ReadOneStatement(const json& value) {
  if (!value.is_object()) return Fail(Error::New(std::string(kNotStatement)));
  PolicyStatement s;
  for (auto [key, field] : {std::pair{"Sid", &s.Sid}, std::pair{"Effect", &s.Effect}}) {
    auto text = ReadText(value, key);
    if (!text) return Fail(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"Principal", &s.Principal},
                            std::pair{"NotPrincipal", &s.NotPrincipal}}) {
    auto p = ReadOptionalPrincipal(value, key);
    if (!p) return Fail(p.error());
    *field = std::move(*p);
  }
  for (auto [key, field] :
       {std::pair{"Action", &s.Action}, std::pair{"NotAction", &s.NotAction},
        std::pair{"Resource", &s.Resource}, std::pair{"NotResource", &s.NotResource}}) {
    auto list = ReadListField(value, key);
    if (!list) return Fail(list.error());
    *field = std::move(*list);
  }
  // A null Condition is treated like an absent one; any other non-object value is an error.
  if (auto it = value.find("Condition"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error::New("cannot read Condition as an object"));
    // Each condition value is copied whole, without checking its shape.
    for (const auto& [k, v] : it->items()) s.Condition[k] = ordered_json(v);
  }
  return s;
}

}  // namespace

// Members are inserted in a fixed order into an ordered_json, so the output always follows
// Version, Id, Statement, and within each statement Sid through Condition.
Result<std::string> PolicyDocument::ToJSON() const {
  ordered_json doc = ordered_json::object();
  PutText(doc, "Version", Version);
  PutText(doc, "Id", Id);
  if (!Statement.empty()) {
    ordered_json list = ordered_json::array();
    for (const PolicyStatement& s : Statement) list.push_back(StatementJSON(s));
    doc["Statement"] = std::move(list);
  }
  try {
    // An indent of -1 gives compact text with no whitespace. With ensure_ascii off, non-ASCII
    // stays as UTF-8 bytes for EscapeForEmbedding to scan, and the replace handler writes U+FFFD
    // for invalid UTF-8 instead of throwing.
    return EscapeForEmbedding(doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("writing policy document: {}", e.what())));
  }
}

// A successful write always gives at least "{}", so an empty result can only mean that ToJSON
// failed.
std::string PolicyDocument::String() const { return ToJSON().value_or(std::string()); }

// A bare string becomes a one-element list and [] gives an empty list; null, numbers, objects and
// arrays holding any non-string all fail with the same message.
Result<stringOrSlice> ReadStringOrSlice(const json& value) {
  if (value.is_string()) return stringOrSlice{value.get<std::string>()};
  if (!value.is_array()) return Fail(Error::New(std::string(kNotStringOrSlice)));
  stringOrSlice out;
  out.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_string()) return Fail(Error::New(std::string(kNotStringOrSlice)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// An array is first read as a list, and an empty array gives an empty list. If any element fails,
// the whole value is retried as one statement, which always fails for an array, so the element's
// own error is dropped. Example: [{"Effect":"Allow"}, 1] stops at 1, the retry fails, and
// kNotStatement is returned.
Result<Statement> ReadStatement(const json& value) {
  if (value.is_array()) {
    Statement out;
    bool all_read = true;
    for (const json& item : value) {
      auto s = ReadOneStatement(item);
      if (!s) {
        all_read = false;
        break;
      }
      out.push_back(std::move(*s));
    }
    if (all_read) return out;
  }
  auto one = ReadOneStatement(value);
  if (!one) return Fail(Error::New(std::string(kNotStatement)));
  return Statement{std::move(*one)};
}

Result<PolicyDocument> ReadPolicyDocument(const json& value) {
  if (!value.is_object()) {
    return Fail(Error::New(fmt::format("cannot read {} as a policy document", value.type_name())));
  }
  PolicyDocument doc;
  for (auto [key, field] : {std::pair{"Version", &doc.Version}, std::pair{"Id", &doc.Id}}) {
    auto text = ReadText(value, key);
    if (!text) return Fail(text.error());
    *field = std::move(*text);
  }
  // A missing Statement leaves the list empty, but a null Statement reaches ReadStatement and
  // fails.
  if (auto it = value.find("Statement"); it != value.end()) {
    auto st = ReadStatement(*it);
    if (!st) return Fail(st.error());
    doc.Statement = std::move(*st);
  }
  return doc;
}

Result<PolicyDocument> ParsePolicyDocument(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value instead of throwing. Valid JSON
  // that is not an object, such as [], is rejected later by ReadPolicyDocument.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(Error::New("policy document is not valid JSON"));
  return ReadPolicyDocument(value);
}

}  // namespace iamhelper
