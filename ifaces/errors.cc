/*
 * Builds service errors that carry an APIError detail, and reads the code back out of an error.
 * NewKindError also gives the error a kind, so both err.Is(kind) and ErrorCode work on it.
 */
#include "ifaces/errors.h"

#include <fmt/format.h>

namespace ifaces {

platform::Error NewAPIError(std::string_view code, std::string_view message) {
  return platform::Error::New(fmt::format("api error {}: {}", code, message))
      .WithDetail(APIError{std::string(code), std::string(message)});
}

platform::Error NewKindError(std::string_view kind, std::string_view message) {
  std::string code(kind);
  constexpr std::string_view kSuffix = "Exception";
  // Example: kind "NoSuchEntityException" gives code "NoSuchEntity", while the kind keeps the full
  // name; a kind without the suffix is used as the code unchanged.
  if (code.ends_with(kSuffix)) code.resize(code.size() - kSuffix.size());
  return platform::Error::WithKind(std::string(kind),
                                   fmt::format("api error {}: {}", code, message))
      .WithDetail(APIError{code, std::string(message)});
}

std::optional<std::string> ErrorCode(const platform::Error& err) {
  if (const APIError* api = err.Find<APIError>()) return api->code;
  return std::nullopt;
}

}  // namespace ifaces
