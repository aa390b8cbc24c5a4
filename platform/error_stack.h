// Recording and printing call stacks for Error (platform/error.h).
#pragma once

#include <string>
#include <vector>

namespace platform::detail {

// The return addresses of the current stack from the frame that returns to
// `caller` outwards, at most 64. The function that calls this one passes
// its own return address (__builtin_return_address(0)), so that its caller
// is the innermost frame however many frames the unwinder adds (a
// sanitizer's unwinder adds fewer); when that address is not found, every
// frame is kept.
std::vector<void*> CallerStack(void* caller);

// One line per frame, "#<n> <function> at <file>:<line>", or the address and
// the symbol when the program has no line information for it. Safe to call
// from any thread.
std::string FormatStack(const std::vector<void*>& stack);

}  // namespace platform::detail
