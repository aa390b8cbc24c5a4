// Builds a matcher from the first line of the input and matches the rest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelvarmodel/operation/request_matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view uri = in.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? in : in.substr(nl + 1);
  const auto m = pelvarmodel::operation::NewRequestMatcher("GET", uri);
  m.Match("GET", path);
  m.MatchNoUnescape("GET", path);
  return 0;
}
