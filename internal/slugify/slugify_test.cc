#include "internal/slugify/slugify.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

namespace slugify {
namespace {

TEST(SlugifyTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/Getting Started/Setup", "/getting-started/setup"},
      {"/", "/"},
      {"", ""},
      {"Hello, World!", "hello-world"},
      {"--a--", "a"},
      {"---", ""},
      {"-", ""},
      {"/a b/", "/a-b/"},
      {"/Über", "/-ber"},
      {"/ÜBER/Ärger", "/-ber/-rger"},
      {"ABC_def.md", "abc-def-md"},
      {"/getting-started", "/getting-started"},
      {"a~~b--c", "a-b-c"},
      {"/A-B_C 9", "/a-b-c-9"},
      {"\x01x\x7f", "x"},
      {"/a b/\u00e9 c", "/a-b/-c"},
      {"/Zebra", "/zebra"},
      // Lower-casing is full Unicode: the Kelvin sign lowers to an ASCII k, and
      // the capital I with dot lowers to i plus a combining dot above.
      {"/\u212A", "/k"},
      {"/\u0130x", "/i-x"},
      {"/ΣΑ x", "/-x"},
      // Not valid UTF-8: the stray byte is one more non-allowed character.
      {"/a\xff" "b", "/a-b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Slugify(c.in), c.want) << "input: " << c.in;
  }
}

// On ASCII the slug is made without the pattern; RE2 with the pattern is
// the oracle, over every kind of byte a name may hold.
TEST(SlugifyTest, ASCIIAsThePatternMakesIt) {
  const RE2 disallowed("[^a-z0-9/]+");
  std::mt19937 rng(7);
  const std::string alphabet = "aZz09/ -_.,~!\x01\x7f";
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) in += alphabet[rng() % alphabet.size()];
    std::string want = in;
    for (char& c : want) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    RE2::GlobalReplace(&want, disallowed, "-");
    if (!want.empty() && want.front() == '-') want.erase(0, 1);
    if (!want.empty() && want.back() == '-') want.pop_back();
    EXPECT_EQ(Slugify(in), want) << "input: " << in;
  }
}

}  // namespace
}  // namespace slugify
