/*
 * Names an AnyValue's type from its form: a fixed nil name when absent, the record type's name
 * (prefixed with '*' for a reference), or otherwise the stored name.
 */
#include "pelvarmodel/record.h"

namespace pelvarmodel {

std::string AnyValue::TypeName() const {
  switch (form_) {
    case Form::kAbsent:
      return std::string(platform::gofmt::kNilTypeName);
    case Form::kRecordRef:
      return "*" + record_->PelvarRecordType().name();
    case Form::kRecordValue:
      return record_->PelvarRecordType().name();
    case Form::kOther:
      return other_type_;
  }
  return other_type_;
}

}  // namespace pelvarmodel
