// Error values for the whole system.
//
// An Error is either empty (no error) or carries a message, an optional kind
// (a short identifier that callers test with Is), an optional typed detail and
// the error it wraps. Wrapping makes the message "context: cause" and keeps the
// cause reachable, so a test or a caller can ask whether a kind or a detail of
// a given type stands anywhere in the chain. Errors are immutable after
// construction and cheap to copy (the cause is shared), so they may be passed
// between threads freely.
//
// An error made with Traced or TracedWrapped also records the call stack at
// the point where it was made (the return addresses only; names, files and
// lines are looked up when StackTrace is asked for). Recording walks the
// stack, so it is meant for errors that are rare, such as the service model
// framework's.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with the given message.
  static Error New(std::string message,
                   std::source_location where = std::source_location::current());
  // A new error of a kind that callers can test with Is.
  static Error WithKind(std::string kind, std::string message,
                        std::source_location where = std::source_location::current());
  // A new error whose message is given in full and which keeps cause in its chain
  // (the equivalent of a "%w" in the middle of a format).
  static Error Wrapped(std::string message, Error cause,
                       std::source_location where = std::source_location::current());
  // "context: <cause message>", keeping cause in the chain.
  static Error Wrap(std::string_view context, Error cause,
                    std::source_location where = std::source_location::current());

  // As New and Wrapped, also recording the caller's call stack.
  static Error Traced(std::string message,
                      std::source_location where = std::source_location::current());
  static Error TracedWrapped(std::string message, Error cause,
                             std::source_location where = std::source_location::current());

  // Attaches a typed detail (an API error code, say) to this error.
  Error WithDetail(std::any detail) const;

  bool empty() const { return !state_; }
  explicit operator bool() const { return static_cast<bool>(state_); }

  // The full text ("" when empty).
  const std::string& message() const;
  const std::string& kind() const;
  // The wrapped error, or nullptr.
  const Error* cause() const;
  // Where the error was made.
  std::source_location where() const;
  // The call stack recorded when the error was made, innermost frame first,
  // one line per frame ("#0 function at file:line"); "" when none was recorded.
  std::string StackTrace() const;
  bool HasStackTrace() const;

  // True when this error or any error in its cause chain has the kind.
  bool Is(std::string_view kind) const;
  // The first detail of type T in the chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr && !e->empty(); e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->state_->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct State {
    std::string message;
    std::string kind;
    std::any detail;
    std::shared_ptr<const Error> cause;
    std::source_location where;
    std::vector<void*> stack;  // return addresses, innermost first
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform
