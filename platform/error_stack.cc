#include "platform/error_stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

// GCC's libbacktrace (libgcc-12-dev) reads the program's debug information.
// Its header lies in the compiler's private include folder, which another
// compiler must not search, so the few entry points are declared here.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename,
                                        int lineno, const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symname,
                                            std::uintptr_t symval, std::uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr,
                      backtrace_syminfo_callback callback, backtrace_error_callback error_callback,
                      void* data);
}

namespace platform::detail {

namespace {

constexpr int kMaxFrames = 64;
// This function and Error::Traced, and a sanitizer's interceptor.
constexpr int kOwnFrames = 3;

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Built once, for all threads; libbacktrace keeps it for the process.
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

int OnPCInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* f = static_cast<Frame*>(data);
  // The first call describes the innermost inlined function; keep that one.
  // Debug information names a function without its scope, so the symbol
  // table's name, where there is one, replaces this one.
  if (f->function.empty() && function != nullptr) f->function = Demangle(function);
  if (f->file.empty() && file != nullptr) {
    f->file = file;
    f->line = line;
  }
  return 1;
}

void OnSymInfo(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) static_cast<Frame*>(data)->function = Demangle(name);
}

}  // namespace

std::vector<void*> CallerStack(void* caller) {
  void* frames[kMaxFrames + kOwnFrames];
  const int n = ::backtrace(frames, kMaxFrames + kOwnFrames);
  int first = 0;
  for (int i = 0; i < n && i < kOwnFrames + 1; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  const int last = std::min(n, first + kMaxFrames);
  return std::vector<void*>(frames + first, frames + last);
}

std::string FormatStack(const std::vector<void*>& stack) {
  std::string out;
  backtrace_state* state = State();
  for (std::size_t i = 0; i < stack.size(); ++i) {
    // A return address points after the call; the call itself is one byte earlier.
    const auto pc = reinterpret_cast<std::uintptr_t>(stack[i]) - 1;
    Frame f;
    if (state != nullptr) {
      backtrace_pcinfo(state, pc, OnPCInfo, IgnoreError, &f);
      backtrace_syminfo(state, pc, OnSymInfo, IgnoreError, &f);
    }
    out += fmt::format("#{} {}", i, f.function.empty() ? fmt::format("{}", stack[i]) : f.function);
    if (!f.file.empty()) out += fmt::format(" at {}:{}", f.file, f.line);
    out += '\n';
  }
  return out;
}

}  // namespace platform::detail
