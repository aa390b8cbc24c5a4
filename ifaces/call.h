// The call convention shared by every cloud-client operation.
//
// Each operation takes a context, a request record and optional per-call
// option functions, and gives a response record or an error. A Context is an
// immutable value: Background() never ends and has no deadline. Contexts and
// options are cheap to copy and safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace ifaces {

class Context {
 public:
  using Clock = platform::Clock;

  // The context that is never cancelled and has no deadline.
  static Context Background() { return Context(); }
  // A copy of this context that expires at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const {
    Context c = *this;
    c.deadline_ = deadline;
    return c;
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

 private:
  Context() = default;
  std::optional<Clock::time_point> deadline_;
};

// Settings that one call may override on the client it goes through.
struct CallOptions {
  std::optional<std::string> Region;
};
using CallOption = std::function<void(CallOptions&)>;
using CallOptionList = std::vector<CallOption>;

}  // namespace ifaces
