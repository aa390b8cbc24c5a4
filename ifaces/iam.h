// IAM: the managed-policy lookup.
//
// Success of GetPolicy means the managed policy exists; the response carries
// nothing that callers read. Not-found errors are of kind
// kNoSuchEntityException or kInvalidInputException; a malformed resource name
// is an API error with code "ValidationError" (see ifaces/errors.h).
#pragma once

#include <optional>
#include <string>

#include "ifaces/call.h"
#include "platform/error.h"

namespace ifaces {

struct GetPolicyInput {
  std::string PolicyQrn;
};

struct GetPolicyOutput {
  std::optional<std::string> PolicyName;
};

class IAMClient {
 public:
  virtual ~IAMClient() = default;
  virtual platform::Result<GetPolicyOutput> GetPolicy(const Context& ctx,
                                                      const GetPolicyInput& input,
                                                      const CallOptionList& options = {}) = 0;
};

}  // namespace ifaces
