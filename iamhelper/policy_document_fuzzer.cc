// Feeds arbitrary bytes to the policy JSON readers and writes back what they accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iamhelper/policy_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = iamhelper::ParsePolicyDocument(text);
  if (doc) (void)doc->ToJSON();
  return 0;
}
