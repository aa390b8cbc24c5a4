// Feeds arbitrary bytes to the front matter reader, as pages on disk may hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Also checks that a reader which stops where holdsBlock says, having read
// the page byte by byte, sees what a reader of the whole page sees.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Page page;
  platform::Error whole = frontmatter::Unmarshal(text, page);
  std::size_t read = 0, searched = 0;
  while (read < size && !frontmatter::holdsBlock(text.substr(0, ++read), searched)) {
  }
  Page start;
  platform::Error part = frontmatter::Unmarshal(text.substr(0, read), start);
  if (part.message() != whole.message() || start.Title != page.Title ||
      start.Weight != page.Weight || start.Hidden != page.Hidden) {
    __builtin_trap();
  }
  return 0;
}
