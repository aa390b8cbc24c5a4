// The error classes that callers of the cloud clients tell apart.
//
// A client reports a failure as a platform::Error in one of three classes:
//  - a kind match: an error of kind kNoSuchEntityException or
//    kInvalidInputException stands somewhere in the cause chain (test with
//    err.Is(kind));
//  - an API error: a service error carrying the service's error code stands
//    in the chain (ErrorCode gives it);
//  - anything else (transport or client-side failures) is unexpected.
// The helpers build errors of each class, for clients and for fakes in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ifaces {

inline constexpr std::string_view kNoSuchEntityException = "NoSuchEntityException";
inline constexpr std::string_view kInvalidInputException = "InvalidInputException";

inline constexpr std::string_view kValidationError = "ValidationError";
inline constexpr std::string_view kThrottlingException = "ThrottlingException";
inline constexpr std::string_view kHttpTimeoutException = "HttpTimeoutException";

// The detail that marks a service error. Attached with Error::WithDetail.
struct APIError {
  std::string code;
  std::string message;
  const std::string& ErrorCode() const { return code; }
};

// A service error "api error <code>: <message>" carrying its code.
platform::Error NewAPIError(std::string_view code, std::string_view message);
// A service error that is also of one of the kinds above; its code is the
// kind's name without the "Exception" suffix, as services spell them.
platform::Error NewKindError(std::string_view kind, std::string_view message);

// The code of the first service error in err's chain, if any.
std::optional<std::string> ErrorCode(const platform::Error& err);

}  // namespace ifaces
