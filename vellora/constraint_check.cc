/*
 * Runs a record's table of generated rules in order and returns the first violation as a new error
 * that carries only a text message. Each rule's viewer turns the record into a MemberView, and the
 * rule's step picks which of the five checks reads that view. A check that finds its kind of value
 * missing (no text, no integer, no records) passes, which leaves absence to the required step
 * alone. The nested check calls back into each child record's own CheckConstraints, so a tree of
 * records is checked depth first and stops at the first failure.
 */
#include "vellora/constraint_check.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "pelvarmodel/constraints.h"
#include "platform/gofmt/gofmt.h"

namespace vellora::check {
namespace {

using platform::Error;

Error checkRequired(const Rule& rule, const MemberView& v) {
  if (v.present) return {};
  return Error::New(fmt::format("required attribute not set: {}", rule.member));
}

Error checkLength(const Rule& rule, const MemberView& v) {
  if (v.text == nullptr) return {};
  // Length is counted in characters, not bytes: per the tests, a two-byte character counts 1 and
  // each invalid byte counts 1. Both bounds are inclusive, so a count equal to min or max passes.
  const auto count = static_cast<std::int64_t>(platform::gofmt::RuneCount(*v.text));
  if (count < rule.min) {
    return Error::New(fmt::format("found length {} for {} when minimum required is {}", count,
                                  rule.member, rule.min));
  }
  if (count > rule.max) {
    return Error::New(fmt::format("found length {} for {} when maximum allowed is {}", count,
                                  rule.member, rule.max));
  }
  return {};
}

Error checkPattern(const Rule& rule, const MemberView& v) {
  // Compiled on every check, present member or not: the check shares nothing
  // between calls.
  const RE2 re(rule.pattern);
  if (v.text == nullptr) return {};
  if (RE2::PartialMatch(*v.text, re)) return {};
  return Error::New(fmt::format("value {} does not match required pattern for member {}",
                                platform::gofmt::Quote(*v.text), rule.member));
}

Error checkRange(const Rule& rule, const MemberView& v) {
  if (!v.integer) return {};
  // The value is compared and printed as a double, and FormatFloat writes large values in exponent
  // form, so 5368709121 prints as 5.368709121e+09 while the bounds still print as integers.
  const auto value = static_cast<double>(*v.integer);
  if (value < static_cast<double>(rule.min)) {
    return Error::New(fmt::format("value {} for {} is less than required minimum {}",
                                  platform::gofmt::FormatFloat(value), rule.member, rule.min));
  }
  if (value > static_cast<double>(rule.max)) {
    return Error::New(fmt::format("value {} for {} is greater than required maximum {}",
                                  platform::gofmt::FormatFloat(value), rule.member, rule.max));
  }
  return {};
}

// A nested failure travels up as text only; the nested error is no cause.
Error checkNested(const Rule& rule, const MemberView& v) {
  // A record member's own error is returned as it is, without naming the member, so a failure deep
  // in a chain of record members reads the same as at its source.
  if (v.record != nullptr) return pelvarmodel::CheckConstraints(v.record);
  // Elements are checked in list order and the first failure wins. Null elements, including the
  // nulls that stand for text items, go through CheckConstraints without error.
  for (std::size_t i = 0; i < v.elements.size(); ++i) {
    Error err = pelvarmodel::CheckConstraints(v.elements[i]);
    if (err) {
      return Error::New(fmt::format("element at index {} in {} does not meet constraints: {}", i,
                                    rule.member, err.message()));
    }
  }
  // std::map iterates in key order, so the entry reported is the failing entry with the smallest
  // key.
  for (const auto& [key, value] : v.entries) {
    Error err = pelvarmodel::CheckConstraints(value);
    if (err) {
      return Error::New(fmt::format("element with key {} in {} does not meet constraints: {}",
                                    *key, rule.member, err.message()));
    }
  }
  return {};
}

}  // namespace

// Rules are visited in table order and the loop stops at the first error, so the table order alone
// decides which violation a record reports. An empty table gives no error.
Error Run(const pelvarmodel::Record& record, std::span<const Rule> rules) {
  for (const Rule& rule : rules) {
    const MemberView v = rule.view(record);
    Error err;
    switch (rule.step) {
      case Step::kRequired:
        err = checkRequired(rule, v);
        break;
      case Step::kLength:
        err = checkLength(rule, v);
        break;
      case Step::kPattern:
        err = checkPattern(rule, v);
        break;
      case Step::kRange:
        err = checkRange(rule, v);
        break;
      case Step::kNested:
        err = checkNested(rule, v);
        break;
    }
    if (err) return err;
  }
  return {};
}

}  // namespace vellora::check
