/*
 * Tests Unmarshal on whole pages and on records whose body field is missing, unexported, untyped
 * or optional. Tests holdsBlock by feeding pages in pieces of every size and comparing an early
 * stop with a full read. Each record declares its YAML keys in YamlDecodeFields and its fields in
 * FrontMatterFields, both defined next to it.
 */
#include "internal/frontmatter/frontmatter.h"

#include <gtest/gtest.h>

namespace frontmatter {
namespace {

struct Page {
  std::string Title;
  int Weight = 0;
  bool Hidden = false;
  std::string Content;
};

void YamlDecodeFields(platform::YamlRecord& r, Page& p) {
  r.Name("frontmatter.Page");
  r.Field("title", p.Title);
  r.Field("weight", p.Weight);
  r.Field("hidden", p.Hidden);
}

// Weight and Hidden have an empty slot, std::monostate. Their tags carry no fm key, so the body is
// never written to them.
std::vector<Field> FrontMatterFields(Page& p) {
  return {{"Title", R"(yaml:"title")", &p.Title},
          {"Weight", R"(yaml:"weight")", {}},
          {"Hidden", R"(yaml:"hidden")", {}},
          {"Content", R"(fm:"content" yaml:"-")", &p.Content}};
}

TEST(FrontMatterTest, Pages) {
  // The cases show where split cuts. The first "\n---" closes the block, so a later horizontal
  // rule stays in the body. A fourth dash, or text after the dashes, begins the body. A block
  // ending at the end of the file gives an empty body.
  struct Case {
    const char* name;
    std::string in;
    std::string title;
    int weight;
    bool hidden;
    std::string body;
  } cases[] = {
      {"basic", "---\ntitle: Setup\n---\nBody", "Setup", 0, false, "Body"},
      {"crlf", "---\r\ntitle: Setup\r\n---\r\nBody", "Setup", 0, false, "Body"},
      {"all keys", "---\ntitle: Home\nweight: 5\nhidden: true\n---\n# Home\n", "Home", 5, true,
       "# Home\n"},
      {"undeclared keys are ignored", "---\ntitle: T\nauthor: me\n---\nB", "T", 0, false, "B"},
      {"ends at end of file", "---\ntitle: T\n---", "T", 0, false, ""},
      {"horizontal rule in body", "---\ntitle: T\n---\nA\n---\nB\n", "T", 0, false, "A\n---\nB\n"},
      {"fourth dash stays in body", "---\ntitle: T\n----\nB", "T", 0, false, "-\nB"},
      {"text after closing dashes", "---\ntitle: T\n--- x\nB", "T", 0, false, " x\nB"},
      {"empty block", "---\n\n---\nB", "", 0, false, "B"},
      {"numeric title", "---\ntitle: 123\n---\n", "123", 0, false, ""},
  };
  for (const Case& c : cases) {
    Page p;
    platform::Error err = Unmarshal(c.in, p);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(p.Title, c.title) << c.name;
    EXPECT_EQ(p.Weight, c.weight) << c.name;
    EXPECT_EQ(p.Hidden, c.hidden) << c.name;
    EXPECT_EQ(p.Content, c.body) << c.name;
  }
}

TEST(FrontMatterTest, Errors) {
  // Pages that do not start with exactly "---\n" never reach the YAML reader. Adjacent dash lines
  // lack a closing line, because the closing "\n---" must follow the opening line's newline.
  struct Case {
    const char* name;
    std::string in;
    const platform::Error* want;
  } cases[] = {
      {"empty file", "", &ErrMissingFrontMatter},
      {"leading blank line", "\n---\ntitle: T\n---\n", &ErrMissingFrontMatter},
      {"byte-order mark", "\xEF\xBB\xBF---\ntitle: T\n---\n", &ErrMissingFrontMatter},
      {"dashes and a blank", "--- \ntitle: T\n---\n", &ErrMissingFrontMatter},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10), &ErrMissingFrontMatter},
      {"adjacent dash lines", "---\n---\nBody", &ErrMissingSeparator},
      {"no closing line", "---\ntitle: T\nBody", &ErrMissingSeparator},
      {"weight no number", "---\ntitle: T\nweight: heavy\n---\n", &ErrFailedYAMLUnmarshal},
      {"bad yaml", "---\ntitle: [unclosed\n---\n", &ErrFailedYAMLUnmarshal},
      {"not utf-8", "---\ntitle: \xff\xfe\n---\n", &ErrFailedYAMLUnmarshal},
  };
  for (const Case& c : cases) {
    Page p;
    platform::Error err = Unmarshal(c.in, p);
    ASSERT_TRUE(err) << c.name;
    // The YAML cases pass even though their messages carry the reader's text, because Is compares
    // kinds.
    EXPECT_TRUE(Is(err, *c.want)) << c.name << ": " << err.message();
  }
}

TEST(FrontMatterTest, MissingFrontMatterIsNotWrapped) {
  Page p;
  platform::Error err = Unmarshal("no front matter", p);
  EXPECT_EQ(err.message(), "missing frontmatter header");
  EXPECT_EQ(Unmarshal("---\n---\n", p).message(), "found a heading '---' without separator '---'");
}

TEST(FrontMatterTest, YamlFailureKeepsReaderMessage) {
  Page p;
  platform::Error err = Unmarshal("---\ntitle: T\nweight: heavy\n---\n", p);
  ASSERT_TRUE(err);
  const std::string prefix = "could not unmarshal frontmatter yaml: ";
  ASSERT_EQ(err.message().substr(0, prefix.size()), prefix);
  EXPECT_NE(err.message().find("heavy"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("line 2"), std::string::npos) << err.message();
}

// Records whose body field is missing, hidden or of the wrong type.
struct NoBody {
  std::string Title;
};
void YamlDecodeFields(platform::YamlRecord& r, NoBody& p) { r.Field("title", p.Title); }
std::vector<Field> FrontMatterFields(NoBody& p) { return {{"Title", R"(yaml:"title")", &p.Title}}; }

struct Unexported {
  std::string content;
};
void YamlDecodeFields(platform::YamlRecord&, Unexported&) {}
std::vector<Field> FrontMatterFields(Unexported& p) {
  return {{"content", R"(fm:"content")", &p.content, /*exported=*/false}};
}

struct WrongType {
  int Content = 0;
};
void YamlDecodeFields(platform::YamlRecord&, WrongType&) {}
std::vector<Field> FrontMatterFields(WrongType&) { return {{"Content", R"(fm:"content")", {}}}; }

struct ByReference {
  std::optional<std::string> Body;
  std::string Second;
};
void YamlDecodeFields(platform::YamlRecord&, ByReference&) {}
std::vector<Field> FrontMatterFields(ByReference& p) {
  // Tag pairs are looked up by key, not by position, so fm after yaml still matches.
  return {{"Body", R"(yaml:"-" fm:"content")", &p.Body}, {"Second", R"(fm:"content")", &p.Second}};
}

TEST(FrontMatterTest, BodyField) {
  const std::string page = "---\ntitle: T\n---\nBody";
  NoBody a;
  // YAML is decoded before the body is stored, so Title is set even though the body lookup fails.
  EXPECT_TRUE(Is(Unmarshal(page, a), ErrNoContentField));
  EXPECT_EQ(a.Title, "T");
  Unexported b;
  EXPECT_TRUE(Is(Unmarshal(page, b), ErrUnexported));
  WrongType c;
  EXPECT_TRUE(Is(Unmarshal(page, c), ErrWrongContentFieldType));
  ByReference d;
  ASSERT_FALSE(Unmarshal(page, d));
  ASSERT_TRUE(d.Body.has_value());
  EXPECT_EQ(*d.Body, "Body");
  EXPECT_EQ(d.Second, "");  // the first marked field wins
}

// A reader that stops where holdsBlock says so, with the page fed to it in
// pieces of every size, sees the same front matter (or the same error) as
// one that reads the whole page.
TEST(FrontMatterTest, HoldsBlockStopsWhereTheBlockEnds) {
  // stop is the smallest read at which the reader may stop. For "basic", the closing "\n---"
  // starts at 16 and its dashes end at 20. A page that cannot open a block stops as soon as its
  // bytes are no longer a prefix of "---\n" or "---\r\n", as "---\rt" does at 5. Otherwise the
  // reader runs to the end of the page, as at 17 for "no closing line".
  struct Case {
    const char* name;
    std::string in;
    size_t stop;  // where a reader may stop: the end of the closing dashes, or of the page
  } cases[] = {
      {"basic", "---\ntitle: Setup\n---\nBody", 20},
      {"crlf", "---\r\ntitle: Setup\r\n---\r\nBody", 22},
      {"horizontal rule in body", "---\ntitle: T\n---\nA\n---\nB\n", 16},
      {"fourth dash", "---\ntitle: T\n----\nB", 16},
      {"empty block", "---\n\n---\nB", 8},
      {"adjacent dash lines", "---\n---\nBody", 12},
      {"crlf adjacent dash lines", "---\r\n---\r\nBody", 14},
      {"no closing line", "---\ntitle: T\nBody", 17},
      {"leading blank line", "\n---\ntitle: T\n---\n", 1},
      {"dashes and a blank", "--- \ntitle: T\n---\n", 4},
      {"lone carriage return", "---\rtitle: T\n---\n", 5},
      {"two dashes", "--", 2},
      {"empty file", "", 0},
  };
  for (const Case& c : cases) {
    Page whole;
    platform::Error want = Unmarshal(c.in, whole);
    // piece goes up to one more than the page size, so one piece covers the whole page, and the
    // empty page still runs once.
    for (size_t piece = 1; piece <= c.in.size() + 1; ++piece) {
      size_t searched = 0, read = 0;
      // The first piece is read before holdsBlock is asked. Once read reaches the page size,
      // reading ends without asking.
      do {
        read = std::min(c.in.size(), read + piece);
      } while (read < c.in.size() && !holdsBlock(std::string_view(c.in).substr(0, read), searched));
      std::string label = std::string(c.name) + ", pieces of " + std::to_string(piece);
      // A reader that adds piece bytes at a time overshoots stop by less than one piece.
      EXPECT_GE(read, c.stop) << label;
      EXPECT_LT(read, c.stop + piece) << label;
      Page start;
      // The prefix must give the same error message and the same title as the whole page.
      platform::Error got = Unmarshal(c.in.substr(0, read), start);
      EXPECT_EQ(got.message(), want.message()) << label;
      EXPECT_EQ(start.Title, whole.Title) << label;
    }
  }
}

TEST(FrontMatterTest, LookupTag) {
  EXPECT_EQ(lookupTag(R"(fm:"content" yaml:"-")", "fm"), "content");
  EXPECT_EQ(lookupTag(R"(fm:"content" yaml:"-")", "yaml"), "-");
  EXPECT_EQ(lookupTag(R"(yaml:"title")", "fm"), std::nullopt);
  EXPECT_EQ(lookupTag("", "fm"), std::nullopt);
  // "broken" has no colon, so the walk ends without a value.
  EXPECT_EQ(lookupTag("broken", "fm"), std::nullopt);
}

}  // namespace
}  // namespace frontmatter
