// Lenient JSON readers of IAM policy files: unknown keys are ignored, a
// value of the wrong type is remembered and reading goes on, and the two
// list types accept their single-value forms.
#include <fmt/format.h>

#include "contentspec/contentspec.h"

namespace contentspec {

namespace {

using nlohmann::json;

// Keeps the first problem met while reading goes on.
class FirstError {
 public:
  // Only the first real error is kept; later ones and empty errors are dropped, because an error
  // tests true only when set.
  void Add(platform::Error e) {
    if (!err_ && e) err_ = std::move(e);
  }
  platform::Error get() const { return err_; }

 private:
  platform::Error err_;
};

// For example, a Version of 5 gives "cannot read JSON number as a string (field Version)".
platform::Error WrongType(std::string_view field, std::string_view want, const json& j) {
  return platform::Error::New(
      fmt::format("cannot read JSON {} as {} (field {})", j.type_name(), want, field));
}

// A missing or null key leaves out as it was. A wrong type records the error and also leaves out
// untouched, so the caller can go on reading.
void ReadText(const json& obj, const char* key, std::string& out, FirstError& errs) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) {
    errs.Add(WrongType(key, "a string", *it));
    return;
  }
  out = it->get<std::string>();
}

// A list type's reader fails the whole record at once, as its own reader
// decides and not the record's.
platform::Error ReadList(const json& obj, const char* key, IamStringOrSlice& out) {
  // A missing key is not an error and leaves out untouched. A key that is present but null goes on
  // to the list reader and fails there.
  auto it = obj.find(key);
  if (it == obj.end()) return platform::Error();
  return ReadIamStringOrSlice(*it, out);
}

}  // namespace

// The array is built in a local list, so out is only replaced when every item is a string; on
// failure it keeps its old contents.
platform::Error ReadIamStringOrSlice(const json& j, IamStringOrSlice& out) {
  if (j.is_string()) {
    out = {j.get<std::string>()};
    return platform::Error();
  }
  if (j.is_array()) {
    IamStringOrSlice list;
    list.reserve(j.size());
    for (const json& item : j) {
      if (!item.is_string()) return platform::Error::New("field neither slice or string");
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return platform::Error();
  }
  return platform::Error::New("field neither slice or string");
}

// A null statement is not an error and leaves out unchanged. Errors in the text fields and
// Condition are kept until the end, but a bad list field returns at once, skipping the later lists
// and Condition.
platform::Error ReadIamPolicyStatement(const json& j, IamPolicyStatement& out) {
  if (j.is_null()) return platform::Error();
  if (!j.is_object()) return WrongType("Statement", "an IAM policy statement", j);
  FirstError errs;
  ReadText(j, "Sid", out.Sid, errs);
  ReadText(j, "Effect", out.Effect, errs);
  for (auto [key, field] : {std::pair{"Action", &out.Action},
                            std::pair{"NotAction", &out.NotAction},
                            std::pair{"Resource", &out.Resource},
                            std::pair{"NotResource", &out.NotResource}}) {
    if (platform::Error e = ReadList(j, key, *field)) return e;
  }
  auto cond = j.find("Condition");
  if (cond != j.end() && !cond->is_null()) {
    if (cond->is_object()) {
      // Clearing first keeps a reused out from holding keys left over from an earlier read.
      out.Condition.clear();
      for (const auto& [k, v] : cond->items()) out.Condition[k] = v;
    } else {
      errs.Add(WrongType("Condition", "an object", *cond));
    }
  }
  return errs.get();
}

// Statements are read into a fresh list that stops at the first failure, and out is replaced only
// when all of them succeed. Any failure, even a deferred text-field error, becomes the same
// generic message.
platform::Error ReadIamPolicyStatementOrSlice(const json& j, IamPolicyStatementOrSlice& out) {
  if (j.is_null()) {
    out.clear();
    return platform::Error();
  }
  if (j.is_array()) {
    IamPolicyStatementOrSlice list(j.size());
    bool ok = true;
    for (std::size_t i = 0; i < j.size() && ok; ++i) {
      ok = !ReadIamPolicyStatement(j[i], list[i]);
    }
    if (ok) {
      out = std::move(list);
      return platform::Error();
    }
  } else if (j.is_object()) {
    IamPolicyStatement one;
    if (!ReadIamPolicyStatement(j, one)) {
      out = {std::move(one)};
      return platform::Error();
    }
  }
  return platform::Error::New("field neither slice or IamPolicyStatement");
}

// A statement error is returned at once and wins over an earlier Version error; otherwise the
// first Version error, if any, is returned.
platform::Error ReadIamPolicy(const json& j, IamPolicy& out) {
  if (j.is_null()) return platform::Error();
  if (!j.is_object()) return WrongType("(policy)", "an IAM policy", j);
  FirstError errs;
  ReadText(j, "Version", out.Version, errs);
  auto st = j.find("Statement");
  if (st != j.end()) {
    if (platform::Error e = ReadIamPolicyStatementOrSlice(*st, out.Statement)) return e;
  }
  return errs.get();
}

// Parse errors become a message with the library prefix removed, plus an IamPolicySyntaxError
// detail. Other JSON exceptions keep their raw text and get no offset.
platform::Error UnmarshalIamPolicy(std::string_view text, IamPolicy& out) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.N] " prefix.
    if (!msg.empty() && msg[0] == '[') {
      std::size_t close = msg.find("] ");
      if (close != std::string::npos) msg.erase(0, close + 2);
    }
    // The parser's byte position can point past the end when the text stops early, so it is capped
    // at the text length.
    std::size_t offset = std::min<std::size_t>(e.byte, text.size());
    return platform::Error::New(msg).WithDetail(IamPolicySyntaxError{msg, offset});
  } catch (const json::exception& e) {
    return platform::Error::New(e.what());
  }
  return ReadIamPolicy(j, out);
}

}  // namespace contentspec
