// The generic constraint check and the error text of modelled exceptions.
//
// A generated record that has constraints implements ConstraintChecker; a
// check that descends into a nested member, list element or map value hands
// it to CheckConstraints, which runs the value's own check when it has one:
//
//   if (auto err = pelvarmodel::CheckConstraints(owner_); err) return err;
//
// (owner_ being, say, a std::shared_ptr<velloraiface::ContentOwner>; a null
// reference passes). A modelled exception implements MessageGetter (when its
// message is text) and builds its error text with
//   pelvarmodel::ErrorMessage(pelvarmodel::AnyValue::Value(*this))
// which gives "vellora.ConflictException: <message>".
//
// Both functions keep no state and may be called from any thread.
#pragma once

#include <string>

#include "pelvarmodel/record.h"
#include "platform/error.h"

namespace pelvarmodel {

// Implemented by records that have a constraint check.
class ConstraintChecker {
 public:
  virtual ~ConstraintChecker() = default;
  // No error when the record satisfies its constraints, else the first violation.
  virtual platform::Error CheckPelvarConstraints() const = 0;
};

// Implemented by exceptions whose message is text.
class MessageGetter {
 public:
  virtual ~MessageGetter() = default;
  virtual std::string GetMessage() const = 0;
};

// Runs the value's CheckPelvarConstraints when it is a record implementing
// ConstraintChecker; an absent value, a null reference and every other value
// pass.
platform::Error CheckConstraints(const AnyValue& instance);

// "nil" for an absent value (a null reference included); otherwise the
// value's "%T" name, followed by ": " and GetMessage() when the value
// implements MessageGetter.
std::string ErrorMessage(const AnyValue& e);

}  // namespace pelvarmodel
