// Recording and printing call stacks for Error (platform/error.h).
#pragma once

#include <string>
#include <vector>

namespace platform::detail {

// The return addresses of the stack of the caller of the function that calls
// this one (so Error::Traced's caller is the innermost frame), at most 64.
std::vector<void*> CallerStack();

// One line per frame, "#<n> <function> at <file>:<line>", or the address and
// the symbol when the program has no line information for it. Safe to call
// from any thread.
std::string FormatStack(const std::vector<void*>& stack);

}  // namespace platform::detail
