/*
 * Implements Error. Every factory builds one immutable shared State, so copies share it, and the
 * accessors give "", nullptr or a default location for the empty error. The Wrapped variants store
 * a non-empty cause, which makes the chain that Is and Find walk. The Traced variants record raw
 * return addresses, which are only turned into text when StackTrace is called.
 */
#include "platform/error.h"

#include "platform/error_stack.h"

namespace platform {

namespace {
// Lets message() and kind() return a reference even when there is no State.
const std::string kEmpty;
}

Error Error::New(std::string message, std::source_location where) {
  return Error(std::make_shared<const State>(State{std::move(message), "", {}, nullptr, where}));
}

Error Error::WithKind(std::string kind, std::string message, std::source_location where) {
  return Error(std::make_shared<const State>(
      State{std::move(message), std::move(kind), {}, nullptr, where}));
}

Error Error::Wrapped(std::string message, Error cause, std::source_location where) {
  std::shared_ptr<const Error> c;
  // An empty cause is not stored, so cause() returns nullptr and the chain ends here.
  if (!cause.empty()) c = std::make_shared<const Error>(std::move(cause));
  return Error(std::make_shared<const State>(State{std::move(message), "", {}, c, where}));
}

// With an empty cause the message is "context: " and no cause is kept.
Error Error::Wrap(std::string_view context, Error cause, std::source_location where) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Wrapped(std::move(msg), std::move(cause), where);
}

// noinline keeps Traced in its own frame, so __builtin_return_address(0) points into its caller
// and the recorded stack starts there.
__attribute__((noinline)) Error Error::Traced(std::string message, std::source_location where) {
  return Error(
      std::make_shared<const State>(State{std::move(message),
                                          "",
                                          {},
                                          nullptr,
                                          where,
                                          detail::CallerStack(__builtin_return_address(0))}));
}

__attribute__((noinline)) Error Error::TracedWrapped(std::string message, Error cause,
                                                     std::source_location where) {
  std::shared_ptr<const Error> c;
  if (!cause.empty()) c = std::make_shared<const Error>(std::move(cause));
  return Error(std::make_shared<const State>(State{
      std::move(message), "", {}, c, where, detail::CallerStack(__builtin_return_address(0))}));
}

// Copies the state and replaces any earlier detail, while the cause stays shared. On an empty
// error this yields a non-empty error with an empty message, so operator bool turns true.
Error Error::WithDetail(std::any detail) const {
  State s = state_ ? *state_ : State{};
  s.detail = std::move(detail);
  return Error(std::make_shared<const State>(std::move(s)));
}

const std::string& Error::message() const { return state_ ? state_->message : kEmpty; }
const std::string& Error::kind() const { return state_ ? state_->kind : kEmpty; }
const Error* Error::cause() const { return state_ ? state_->cause.get() : nullptr; }
std::source_location Error::where() const { return state_ ? state_->where : std::source_location{}; }

std::string Error::StackTrace() const {
  return state_ ? detail::FormatStack(state_->stack) : std::string();
}

bool Error::HasStackTrace() const { return state_ && !state_->stack.empty(); }

// An empty kind never matches, even when "" is asked for, and the walk stops at the first empty
// link.
bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr && !e->empty(); e = e->cause()) {
    if (!e->kind().empty() && e->kind() == kind) return true;
  }
  return false;
}

}  // namespace platform
