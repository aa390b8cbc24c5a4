#include "pelvarmodel/operation/operation.h"

#include <utility>

namespace pelvarmodel::operation {

Option Input(std::string input_shape) {
  return [input_shape = std::move(input_shape)](Operation& op) { return op.SetInput(input_shape); };
}

Option Output(std::string output_shape) {
  return [output_shape = std::move(output_shape)](Operation& op) {
    return op.SetOutput(output_shape);
  };
}

Option Errors(std::vector<std::string> err_shapes) {
  return [err_shapes = std::move(err_shapes)](Operation& op) { return op.SetErrors(err_shapes); };
}

Option Endpoint(std::shared_ptr<const HTTPEndpoint> endpoint) {
  return [endpoint = std::move(endpoint)](Operation& op) {
    op.SetEndpoint(endpoint);
    return platform::Error();
  };
}

}  // namespace pelvarmodel::operation
