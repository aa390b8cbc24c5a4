// The framework's own logging slot.
//
// The framework writes its log lines through minlog::Error, which hands them
// to the logger that the embedding program installed and drops them when
// none is installed (the default). A program that wants the lines installs
// its logger with SetLogger before any model registers; the slot is read
// without a lock afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelvarmodel::minlog {

inline constexpr std::int64_t LevelOff = 0;
inline constexpr std::int64_t LevelError = 1;
inline constexpr std::int64_t LevelInfo = 2;
inline constexpr std::int64_t LevelDebug = 3;

// An installable logger. The framework uses only the error level; most lines
// are one formatted text, a few pass several values.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(const std::vector<std::string>& values) = 0;
};

// Installs logger (nullptr empties the slot again).
void SetLogger(std::shared_ptr<Logger> logger);

// Hands values to the installed logger's error level; nothing without one.
void Error(const std::vector<std::string>& values);

}  // namespace pelvarmodel::minlog
