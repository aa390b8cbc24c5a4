/*
 * Tests for Error. They check that an empty Error means no error, that wrapping keeps the root's
 * kind and detail reachable from outer errors, and that only the Traced constructors record a call
 * stack. The stack test makes its error two frames below the test body. It checks that the
 * formatted trace names the maker first, then its caller, then the test. File and line are checked
 * only when the running binary has a .debug_line section, which HasLineTables finds by reading the
 * ELF section headers of /proc/self/exe.
 */
#include "platform/error.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// A detail type that is attached with WithDetail and looked up by its type with Find.
struct ApiDetail {
  std::string code;
};

TEST(ErrorTest, EmptyMeansNoError) {
  Error e;
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Is("x"));
  EXPECT_EQ(e.Find<ApiDetail>(), nullptr);
}

// Only the root gets the kind and the detail, yet outer, two wrappings away, still reports both.
// Wrap builds "context: cause message", while Wrapped takes its whole message as given.
TEST(ErrorTest, WrapKeepsCauseKindAndDetail) {
  Error root = Error::WithKind("not-found", "no such file").WithDetail(ApiDetail{"NoSuchEntity"});
  Error wrapped = Error::Wrap("error watching contentspec.yaml", root);
  Error outer = Error::Wrapped("outer (error watching contentspec.yaml: no such file)", wrapped);
  EXPECT_EQ(wrapped.message(), "error watching contentspec.yaml: no such file");
  EXPECT_TRUE(outer.Is("not-found"));
  EXPECT_FALSE(outer.Is("other"));
  ASSERT_NE(outer.Find<ApiDetail>(), nullptr);
  EXPECT_EQ(outer.Find<ApiDetail>()->code, "NoSuchEntity");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), wrapped.message());
}

// Whether this program has line tables, as a build with debug information
// has; without them a stack names functions but neither files nor lines.
bool HasLineTables() {
  // Reads the 64-bit ELF header, then the whole section header table, then the section-name string
  // table, and looks for a section named .debug_line.
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  Elf64_Ehdr header{};
  exe.read(reinterpret_cast<char*>(&header), sizeof header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  exe.seekg(static_cast<std::streamoff>(header.e_shoff));
  exe.read(reinterpret_cast<char*>(sections.data()),
           static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
  // A failed header read leaves the zeroed header, so there are no sections and index 0 fails the
  // bound check. Any failed read also leaves the stream false, which ends the function here.
  if (!exe || header.e_shstrndx >= sections.size()) return false;
  const Elf64_Shdr& names_section = sections[header.e_shstrndx];
  std::string names(names_section.sh_size, '\0');
  exe.seekg(static_cast<std::streamoff>(names_section.sh_offset));
  exe.read(names.data(), static_cast<std::streamsize>(names.size()));
  for (const Elf64_Shdr& s : sections) {
    // sh_name is an offset into the name table; the bound check keeps the pointer inside the
    // string, and the comparison stops at the next NUL.
    if (s.sh_name < names.size() && std::string_view(names.c_str() + s.sh_name) == ".debug_line") {
      return true;
    }
  }
  return false;
}

// Two frames of our own below the test, neither inlined, cloned nor
// tail-called, so that the recorded stack must name both, the maker first.
__attribute__((noipa)) Error MadeInAHelper(bool wrap) {
  // TracedWrapped records the stack the way Traced does, and also keeps a cause.
  Error e = wrap ? Error::TracedWrapped("outer: inner", Error::New("inner"))
                 : Error::Traced("made in a helper");
  // The empty asm with a memory clobber comes after the call, so the call is not the function's
  // last act.
  asm volatile("" ::: "memory");
  return e;
}

__attribute__((noipa)) Error CallsTheHelper(bool wrap) {
  Error e = MadeInAHelper(wrap);
  asm volatile("" ::: "memory");
  return e;
}

TEST(ErrorTest, TracedErrorsRecordTheStackWhereTheyAreMade) {
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap ? "wrapped" : "new");
    const Error e = CallsTheHelper(wrap);
    ASSERT_TRUE(e.HasStackTrace());
    const std::string trace = e.StackTrace();
    // The innermost recorded frame must be the helper itself, with no frame from inside Error's
    // own code above it.
    EXPECT_THAT(trace,
                testing::StartsWith("#0 platform::(anonymous namespace)::MadeInAHelper(bool)"));
    // File and line where the build has them, for the maker's frame.
    if (HasLineTables()) {
      // Only the first line, the helper's frame, is required to carry a file and line.
      EXPECT_THAT(trace.substr(0, trace.find('\n')), testing::HasSubstr("platform/error_test.cc:"));
    }
    const auto helper = trace.find("MadeInAHelper");
    const auto caller = trace.find("#1 platform::(anonymous namespace)::CallsTheHelper(bool)");
    EXPECT_NE(caller, std::string::npos) << trace;
    // The helper's name must come before the "#1" caller line, which shows the frames run from the
    // innermost outwards.
    EXPECT_LT(helper, caller) << trace;
    // The test body itself must appear among the outer frames.
    EXPECT_NE(trace.find("TracedErrorsRecordTheStackWhereTheyAreMade"), std::string::npos) << trace;
  }
  // The traced, wrapped form still keeps its message as given and its cause.
  EXPECT_EQ(CallsTheHelper(true).message(), "outer: inner");
  ASSERT_NE(CallsTheHelper(true).cause(), nullptr);
  EXPECT_EQ(CallsTheHelper(true).cause()->message(), "inner");
}

// No stack from the default, New, Wrap or WithDetail on an untraced error; StackTrace is then the
// empty string.
TEST(ErrorTest, OtherErrorsRecordNoStack) {
  for (const Error& e : {Error(), Error::New("x"), Error::Wrap("ctx", Error::New("x")),
                         Error::New("x").WithDetail(ApiDetail{"c"})}) {
    EXPECT_FALSE(e.HasStackTrace());
    EXPECT_EQ(e.StackTrace(), "");
  }
  // A detail keeps the stack that was recorded.
  EXPECT_TRUE(Error::Traced("x").WithDetail(ApiDetail{"c"}).HasStackTrace());
}

}  // namespace
}  // namespace platform
