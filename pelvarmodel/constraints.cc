#include "pelvarmodel/constraints.h"

namespace pelvarmodel {

platform::Error CheckConstraints(const AnyValue& instance) {
  // Null references arrive as absent values, so a record here is always live.
  const Record* r = instance.record();
  if (r == nullptr) return {};
  const auto* checker = dynamic_cast<const ConstraintChecker*>(r);
  if (checker == nullptr) return {};
  return checker->CheckPelvarConstraints();
}

std::string ErrorMessage(const AnyValue& e) {
  if (e.absent()) return "nil";
  const std::string name = e.TypeName();
  const auto* getter = dynamic_cast<const MessageGetter*>(e.record());
  if (getter == nullptr) return name;
  return name + ": " + getter->GetMessage();
}

}  // namespace pelvarmodel
