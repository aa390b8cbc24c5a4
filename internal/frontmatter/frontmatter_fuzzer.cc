// Feeds arbitrary bytes to the front matter reader, as pages on disk may hold.
#include <cstddef>
#include <cstdint>

#include "internal/frontmatter/frontmatter.h"

namespace {
struct Page {
  std::string Title;
  std::int64_t Weight = 0;
  bool Hidden = false;
  std::string Content;
};
void YamlDecodeFields(platform::YamlRecord& r, Page& p) {
  r.Field("title", p.Title);
  r.Field("weight", p.Weight);
  r.Field("hidden", p.Hidden);
}
std::vector<frontmatter::Field> FrontMatterFields(Page& p) {
  return {{"Content", R"(fm:"content")", &p.Content}};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Page page;
  (void)frontmatter::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), page);
  return 0;
}
