// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), in UTC. Any thread may call
// these: no time-zone state of the C library is taken.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace previews {

// The whole second `t` falls in: what an HTTP date can say of it.
std::chrono::system_clock::time_point truncateToSecond(std::chrono::system_clock::time_point t);

std::string formatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

}  // namespace previews
