// How registration options configure a new operation.
//
// RegisterOperationV2 (pelvarmodel/service.h) creates an operation record and
// hands it, through the Operation interface below, to each Option in turn;
// the first option that fails ends the registration. The four constructors
// capture their argument when they are built:
//
//   svc.RegisterOperationV2("com.zorvane.vellora", "GetContent", traits, {
//       operation::Input("GetContentRequest"),
//       operation::Output("GetContentResponse"),
//       operation::Errors({"AccessDeniedException", "ResourceNotFoundException"}),
//       operation::Endpoint(endpoint),  // std::shared_ptr<const HTTPEndpoint>
//   });
//
// Options are plain function values, safe to copy and to call from any
// thread; the operation they configure belongs to the registering thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pelvarmodel::operation {

struct HTTPEndpoint;  // pelvarmodel/operation/http_endpoint.h

// The operation under construction. pelvarmodel::Operation is the only
// implementation.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual void SetEndpoint(std::shared_ptr<const HTTPEndpoint> endpoint) = 0;
  // Each name is a bare shape name (qualified with the operation's assembly)
  // or a qualified name; the first that does not resolve fails the call.
  virtual platform::Error SetErrors(const std::vector<std::string>& errShapes) = 0;
  virtual platform::Error SetInput(const std::string& shape_name) = 0;
  virtual platform::Error SetOutput(const std::string& shape_name) = 0;
};

// Configures an operation; an empty Error is success.
using Option = std::function<platform::Error(Operation&)>;

Option Input(std::string inputShape);
Option Output(std::string outputShape);
Option Errors(std::vector<std::string> errShapes);
// Always succeeds; a null endpoint is kept as none.
Option Endpoint(std::shared_ptr<const HTTPEndpoint> endpoint);

}  // namespace pelvarmodel::operation
