/*
 * Runs both registration steps, shapes first, as the operations need.
 */
#include "vellora/registration.h"

namespace vellora {

void RegisterCatalog() {
  RegisterShapes();
  RegisterOperations();
}

}  // namespace vellora
