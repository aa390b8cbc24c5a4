/*
 * Each constructor moves its argument into a lambda. When that lambda is run on an operation, it
 * passes the stored value to the matching setter and returns that setter's Error.
 */
#include "pelvarmodel/operation/operation.h"

#include <utility>

namespace pelvarmodel::operation {

Option Input(std::string inputShape) {
  return [inputShape = std::move(inputShape)](Operation& op) { return op.SetInput(inputShape); };
}

Option Output(std::string outputShape) {
  return
      [outputShape = std::move(outputShape)](Operation& op) { return op.SetOutput(outputShape); };
}

Option Errors(std::vector<std::string> errShapes) {
  return [errShapes = std::move(errShapes)](Operation& op) { return op.SetErrors(errShapes); };
}

Option Endpoint(std::shared_ptr<const HTTPEndpoint> endpoint) {
  return [endpoint = std::move(endpoint)](Operation& op) {
    // SetEndpoint returns nothing, so this option has no failure to report.
    op.SetEndpoint(endpoint);
    return platform::Error();
  };
}

}  // namespace pelvarmodel::operation
