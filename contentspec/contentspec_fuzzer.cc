// Feeds arbitrary bytes to the content-spec readers; none may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contentspec/contentspec.h"

// The view points at the fuzzer's buffer without copying, and every reader gets the same bytes;
// the returned errors are dropped on purpose.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  contentspec::ContentSpecHeader header;
  (void)contentspec::UnmarshalContentSpecHeader(text, header);
  contentspec::ContentSpecV2 v2;
  (void)contentspec::UnmarshalContentSpecV2(text, v2, true);
  contentspec::ContentSpecV1 v1;
  // An error converts to true, so the V1-to-V2 conversion runs only when the V1 reader accepted
  // the input and is never fed a half-read record.
  if (!contentspec::UnmarshalContentSpecV1(text, v1, true)) (void)ConvertContentSpecV1ToV2(v1);
  contentspec::IamPolicy policy;
  (void)contentspec::UnmarshalIamPolicy(text, policy);
  return 0;
}
