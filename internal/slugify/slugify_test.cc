#include "internal/slugify/slugify.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace slugify
