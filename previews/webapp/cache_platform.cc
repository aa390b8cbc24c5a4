// What the cache needs to know about the platform it was built for.
#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "platform/fsutil.h"
#include "previews/webapp/cache.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace previews {
namespace {

// The operating-system half of buildPlatformKey, chosen at compile time from the compiler's
// predefined macros; an Apple build gives "darwin", and a system not listed gives "unknown".
constexpr const char* kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

// The processor half, chosen the same way: 64-bit x86 gives "amd64" and 64-bit ARM gives "arm64",
// the two processors the download table covers.
constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

}  // namespace

// An Apple build on 64-bit ARM, for example, gives "darwin_arm64".
std::string buildPlatformKey() { return fmt::format("{}_{}", kOS, kArch); }

platform::Result<std::string> currentExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // This first call, with no buffer, only stores the needed size in `size`; the second call fills
  // a buffer of that size.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return platform::Fail(platform::Error::New("executable path unavailable"));
  }
  // The buffer may end in zero bytes, so the text is cut at the first one.
  path.resize(path.find('\0'));
  return path;
#elif defined(_WIN32)
  std::string path(MAX_PATH, '\0');
  // GetModuleFileNameA returns the number of characters copied, or zero on failure, and the buffer
  // is sized to hold MAX_PATH characters.
  const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0) return platform::Fail(platform::Error::New("executable path unavailable"));
  path.resize(n);
  return path;
#else
  std::string path(4096, '\0');
  // readlink writes no terminating zero and returns the number of bytes written, so the string is
  // cut to that count.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return platform::Fail(platform::PathError("readlink", "/proc/self/exe", errno));
  path.resize(static_cast<size_t>(n));
  return path;
#endif
}

}  // namespace previews
