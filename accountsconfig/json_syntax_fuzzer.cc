#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "accountsconfig/accounts_config.h"
#include "accountsconfig/internal.h"
#include "accountsconfig/json_syntax.h"

namespace {

// Whether the policy reader's JSON parser takes the text as JSON; none when
// it stops at a number too large for it, before it has seen the rest, or at
// a NUL byte, which it takes for the end of the input (the syntax check,
// which runs first, refuses such a text).
std::optional<bool> ReaderAccepts(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    (void)nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::out_of_range&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto syntax = accountsconfig::CheckJSONSyntax(text);
  if (!syntax) (void)accountsconfig::compactJSON(text);
  // The check and the policy reader agree, except that the check refuses a
  // byte-order mark, which the reader skips, and nesting beyond its limit.
  const std::optional<bool> reader_accepts = ReaderAccepts(text);
  if (reader_accepts && !syntax && !*reader_accepts) __builtin_trap();
  if (reader_accepts && syntax && *reader_accepts && !text.starts_with("\xEF\xBB\xBF") &&
      syntax->message != "exceeded max depth") {
    __builtin_trap();
  }
  (void)accountsconfig::RepositoryFilePath("/repo", text);
  return 0;
}
