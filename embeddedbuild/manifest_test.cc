/*
 * Checks the exact text encodeManifest gives for an empty manifest, the null-or-object rule for
 * params, null navigation for an empty node, failure for params that have no JSON form,
 * byte-ordered keys, and that writeManifestFile leaves no partial file behind.
 */
#include "embeddedbuild/manifest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/testing/file_size_limit.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"

namespace embeddedbuild {
namespace {

using platform::YamlValue;

TEST(ManifestTest, EmptyManifest) {
  manifest m;
  m.contentGuideId = "content-id";
  auto text = encodeManifest(m);
  ASSERT_TRUE(text.has_value());
  // Every member appears even when empty: texts as "", maps as {}, the link list as [] and params
  // never written as null, with no line feed after the closing brace.
  EXPECT_EQ(*text,
            "{\n"
            "  \"contentGuideId\": \"content-id\",\n"
            "  \"defaultLocaleCode\": \"\",\n"
            "  \"version\": 2,\n"
            "  \"localeCodes\": {},\n"
            "  \"content\": {},\n"
            "  \"params\": null,\n"
            "  \"additionalLinks\": []\n"
            "}");
}

TEST(ManifestTest, WrittenEmptyParamsAreAnObject) {
  manifest m;
  m.params.written = true;
  auto text = encodeManifest(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"params\": {},"), std::string::npos) << *text;
}

TEST(ManifestTest, EmptyNodeHasNullNavigation) {
  manifest m;
  manifestNavigation root;
  root.id = "1";
  root.navigation.emplace();
  root.navigation->push_back(manifestNavigation{});
  m.content.emplace("en-US", root);
  auto text = encodeManifest(m);
  ASSERT_TRUE(text.has_value());
  // The child's keys sit ten spaces in, two for each of five levels: the top object, "content",
  // the root node, its navigation array and the child itself.
  EXPECT_NE(text->find("\"id\": \"\",\n          \"path\": \"\",\n          \"resource\": \"\",\n"
                       "          \"title\": \"\",\n          \"navigation\": null"),
            std::string::npos)
      << *text;
}

TEST(ManifestTest, ParamsThatHaveNoJsonForm) {
  struct Case {
    const char* name;
    YamlValue value;
  } cases[] = {
      {"integer key", YamlValue(YamlValue::Mapping{{YamlValue(1), YamlValue("one")}})},
      {"flag key", YamlValue(YamlValue::Mapping{{YamlValue(true), YamlValue("yes")}})},
      {"null key", YamlValue(YamlValue::Mapping{{YamlValue(), YamlValue("none")}})},
      {"nested in a list",
       YamlValue(YamlValue::Sequence{YamlValue(YamlValue::Mapping{{YamlValue(2.5), YamlValue(1)}})})},
      {"not a number", YamlValue(std::nan(""))},
      {"infinity", YamlValue(HUGE_VAL)},
  };
  for (const Case& c : cases) {
    manifest m;
    m.params["p"] = c.value;
    auto text = encodeManifest(m);
    // Each case must fail the whole encoding with the wrapped prefix, at whatever depth the bad
    // value sits.
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_TRUE(text.error().message().starts_with("error encoding manifest.json: json: "))
        << c.name << ": " << text.error().message();
  }
}

TEST(ManifestTest, ParamKeysInByteOrder) {
  manifest m;
  m.params["b"] = YamlValue(YamlValue::Mapping{{YamlValue("z"), YamlValue(1)},
                                               {YamlValue("Z"), YamlValue(2)},
                                               {YamlValue("\xC3\xA9"), YamlValue(3)},
                                               {YamlValue("a"), YamlValue(4)}});
  m.params["a"] = YamlValue(1.0);
  auto text = encodeManifest(m);
  ASSERT_TRUE(text.has_value());
  // Top-level params follow map order, so "a" comes before "b"; nested keys follow byte value, "Z"
  // then "a" then "z" then the key whose first byte is 0xC3; and 1.0 is written as 1.
  EXPECT_NE(text->find("\"params\": {\n    \"a\": 1,\n    \"b\": {\n      \"Z\": 2,\n      \"a\": "
                       "4,\n      \"z\": 1,\n      \"\xC3\xA9\": 3\n    }\n  }"),
            std::string::npos)
      << *text;
}

// A manifest that cannot be written whole (the disk full part way) is not
// there at all: the web application never reads half of one.
TEST(ManifestTest, ManifestWrittenWholeOrNotAtAll) {
  platform::testing::TempDir dir;
  const std::string path = dir / "manifest.json";
  // Under a 16-byte file size limit, a 100-byte write must fail and must also leave the directory
  // empty.
  std::string got = platform::testing::WithFileSizeLimit(16, [&]() -> std::string {
    if (!writeManifestFile(path, {std::string(100, ' ')})) return "the write succeeded";
    return std::filesystem::is_empty(dir.path()) ? "" : "a part of the manifest is left";
  });
  EXPECT_EQ(got, "");
  // Once the limit is lifted, a full write to the same path succeeds and the file holds exactly
  // that text.
  ASSERT_FALSE(writeManifestFile(path, {"{}"}));
  EXPECT_EQ(platform::testing::ReadFile(path), "{}");
}

}  // namespace
}  // namespace embeddedbuild
