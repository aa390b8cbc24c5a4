// Trelliq: the infrastructure-template service.
//
// ValidateTemplate checks an uploaded template and lists its parameters. An
// invalid template is an API error with code "ValidationError" whose text holds
// "ValidationError: " and the explanation; "ThrottlingException" and
// "HttpTimeoutException" are transient. EstimateTemplateCost belongs to the
// interface but nothing calls it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ifaces/call.h"
#include "platform/error.h"

namespace ifaces {

struct ValidateTemplateInput {
  std::optional<std::string> TemplateBody;
  // The HTTPS address of the uploaded template object.
  std::string TemplateURL;
};

struct TemplateParameter {
  // Absent when the template declares no default.
  std::optional<std::string> DefaultValue;
  std::optional<std::string> Description;
  std::optional<bool> NoEcho;
  // A parameter without a key is ignored by callers.
  std::optional<std::string> ParameterKey;
};

struct ValidateTemplateOutput {
  std::vector<std::string> Capabilities;
  std::optional<std::string> CapabilitiesReason;
  std::vector<std::string> DeclaredTransforms;
  std::optional<std::string> Description;
  std::vector<TemplateParameter> Parameters;
};

struct EstimateTemplateCostInput {
  std::optional<std::string> TemplateBody;
  std::optional<std::string> TemplateURL;
};

struct EstimateTemplateCostOutput {
  std::optional<std::string> Url;
};

class TrelliqClient {
 public:
  virtual ~TrelliqClient() = default;
  virtual platform::Result<ValidateTemplateOutput> ValidateTemplate(
      const Context& ctx, const ValidateTemplateInput& input,
      const CallOptionList& options = {}) = 0;
  virtual platform::Result<EstimateTemplateCostOutput> EstimateTemplateCost(
      const Context& ctx, const EstimateTemplateCostInput& input,
      const CallOptionList& options = {}) = 0;
};

}  // namespace ifaces
