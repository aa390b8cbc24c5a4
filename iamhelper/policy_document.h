// The IAM policy document as a record that writes itself as policy JSON.
//
// Writing gives compact JSON with members in declaration order and empty
// members left out; statements and name lists are always JSON lists. Reading
// is lenient where the policy grammar is: a statement may be one object or a
// list, a name list may be one string or a list of strings. Values are plain
// data and may be copied between threads freely.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace iamhelper {

// A list of names that JSON may spell as one string.
using stringOrSlice = std::vector<std::string>;

struct Principal {
  stringOrSlice ZVS;
  stringOrSlice Federated;
  stringOrSlice Service;
};

using Condition = std::map<std::string, nlohmann::ordered_json>;

struct PolicyStatement {
  std::string Sid;
  std::string Effect;
  std::optional<iamhelper::Principal> Principal;
  std::optional<iamhelper::Principal> NotPrincipal;
  stringOrSlice Action;
  stringOrSlice NotAction;
  stringOrSlice Resource;
  stringOrSlice NotResource;
  iamhelper::Condition Condition;
};

// A list of statements that JSON may spell as one statement object.
using Statement = std::vector<PolicyStatement>;

struct PolicyDocument {
  std::string Version;
  std::string Id;
  iamhelper::Statement Statement;

  // The compact JSON text of the document.
  platform::Result<std::string> ToJSON() const;
  // The JSON text, or "" if writing fails.
  std::string String() const;
};

// Lenient readers over an already parsed JSON value.
platform::Result<stringOrSlice> ReadStringOrSlice(const nlohmann::json& value);
platform::Result<Statement> ReadStatement(const nlohmann::json& value);
platform::Result<PolicyDocument> ReadPolicyDocument(const nlohmann::json& value);
// Parses text first; a JSON syntax error is returned as the reader's message.
platform::Result<PolicyDocument> ParsePolicyDocument(std::string_view text);

}  // namespace iamhelper
