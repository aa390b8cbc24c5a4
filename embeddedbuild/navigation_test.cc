/*
 * Checks, case by case, which page file names match kMarkdownFilePattern and how a match splits
 * into page name and locale suffix, and which folder names match kValidDirectoryPattern.
 */
#include "embeddedbuild/navigation.h"

#include <gtest/gtest.h>

namespace embeddedbuild {
namespace {

// The suffix group takes 2 to 5 letters or hyphens, so "page" splits off in notes.page.md while
// the one-letter "b" and the seven-letter "toolong" stay in the name; a page name must start with
// a word character, which rejects the leading hyphen, dot and space.
TEST(NavigationTest, MarkdownFileNames) {
  struct Case {
    const char* name;
    bool match;
    const char* page;
    const char* suffix;
  } cases[] = {
      {"index.md", true, "index", ""},
      {"intro.ja.md", true, "intro", "ja"},
      {"index.en-US.md", true, "index", "en-US"},
      {"index.zh-TW.md", true, "index", "zh-TW"},
      {"notes.page.md", true, "notes", "page"},
      {"First Lab.md", true, "First Lab", ""},
      {"first_lab-2.md", true, "first_lab-2", ""},
      {"_partial.md", true, "_partial", ""},
      {"a.b.md", true, "a.b", ""},  // a one-letter suffix is part of the name
      {"x.toolong.md", true, "x.toolong", ""},
      {"a..md", true, "a.", ""},
      {"v1.2.ja.md", true, "v1.2", "ja"},
      {"-draft.md", false, "", ""},
      {".hidden.md", false, "", ""},
      {" space.md", false, "", ""},
      {".md", false, "", ""},
      {"index.MD", false, "", ""},
      {"index.md.bak", false, "", ""},
      {"image.png", false, "", ""},
      {"\xC3\xADndice.md", false, "", ""},
      {"what?.md", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view page, suffix;
    EXPECT_EQ(matchMarkdownFileName(c.name, page, suffix), c.match) << c.name;
    // A case that must not match leaves page and suffix unchecked.
    if (!c.match) continue;
    EXPECT_EQ(page, c.page) << c.name;
    EXPECT_EQ(suffix, c.suffix) << c.name;
  }
}

// Unlike page names, folder names have no first-character rule, so "-x-" passes; \s admits the
// tab, and the empty name fails because the class must match at least one character.
TEST(NavigationTest, DirectoryNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"node_modules", true}, {"Getting Started", true}, {"v1.2", true},
      {"a,b", true},          {"-x-", true},             {"tab\there", true},
      {"a+b", false},         {"what?", false},          {"\xC3\x9C" "ber", false},
      {"a/b", false},         {"100%", false},           {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchValidDirectoryName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace embeddedbuild
