// Runs generated templates through the engine and through the language's
// reference implementation, the text/template package of a Go tool on PATH,
// and compares what the two print. Without a go tool the test is skipped.
// The cases are the ones where the two engines mean to agree: printf with
// every verb, flag, width, precision and operand index over literals, a
// list, a map, a record and nil, and print, println, html, js and urlquery.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/template/template.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"

namespace platform::tmpl {
namespace {

// Reads cases, one template a line, and writes for each the length of its
// output and the output, or -1 and the error.
constexpr const char* kReference = R"(package main

import (
	"bufio"
	"fmt"
	"os"
	"strings"
	"text/template"
)

type R struct {
	A string
	N any
}

func main() {
	data := map[string]any{
		"L": []any{"x", 1, 2.5, nil},
		"M": map[string]any{"b": 2, "a": "<a&b>"},
		"R": R{A: "x y"},
		"Nil": nil,
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		var b strings.Builder
		t, err := template.New("t").Parse(in.Text())
		if err == nil {
			err = t.Execute(&b, data)
		}
		if err != nil {
			fmt.Fprintf(out, "-1\n%s\n", err)
		} else {
			fmt.Fprintf(out, "%d\n%s\n", b.Len(), b.String())
		}
	}
}
)";

Value Data() {
  return Value::Map{
      {"L", Value::List{Value("x"), Value(1), Value(2.5), Value()}},
      {"M", Value::Map{{"b", Value(2)}, {"a", Value("<a&b>")}}},
      {"R", Value::Record("main.R", {{"A", Value("x y")}, {"N", Value()}})},
      {"Nil", Value()},
  };
}

std::vector<std::string> Cases() {
  static const char* const kOperands[] = {
      "1",      "-1",     "0",     "255",   "3.14159", "-2.5",     "0.0",   "1e21",
      "1e-7",   "0.1",    "1e100", "5e-324", "-0.0",   "999999.5", "'x'",   "128512",
      "\"abc\"", "\"h\\u00e9llo\"", "\"a\\tb\"", "\"a`b\"", "\"\"", "\"\\x00\\u2028\"",
      "true",   "nil",    ".L",    ".M",    ".R",      ".Nil",     ".R.N", "(slice .L 1 2)",
      "-9223372036854775807"};
  static const char* const kFlags[] = {"", "", "-", "+", "#", " ", "0", "-0", "+0", "# ", "#0", "+#"};
  static const char* const kWidths[] = {"", "", "5", "1", "12", "*", "[2]*"};
  static const char* const kPrecisions[] = {"", "", ".0", ".2", ".10", ".*", "."};
  static const char* const kIndexes[] = {"", "", "", "[1]", "[2]", "[3]"};
  static const char* const kStars[] = {"3", "-4", "\"x\"", "0"};
  static const char* const kFuncs[] = {"print", "println", "html", "js", "urlquery"};
  const std::string verbs = "vvvdsqxXobOcUeEfFgGtz%";
  std::mt19937 rng(20261216);
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  std::vector<std::string> cases;
  for (int i = 0; i < 3000; ++i) {
    std::string args;
    if (i % 8 == 0) {
      for (int k = 0, n = 1 + rng() % 4; k < n; ++k) args += " " + pick(kOperands);
      cases.push_back("{{" + pick(kFuncs) + args + "}}");
      continue;
    }
    std::string format;
    for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
      std::string width = pick(kWidths), precision = pick(kPrecisions);
      if (width == "*") args += " " + pick(kStars);
      if (precision == ".*") args += " " + pick(kStars);
      format += "%" + pick(kFlags) + width + precision + pick(kIndexes) + verbs[rng() % verbs.size()] + "|";
      args += " " + pick(kOperands);
    }
    cases.push_back("{{printf \"" + format + "\"" + args + "}}");
  }
  return cases;
}

bool HaveGo() { return std::system("command -v go >/dev/null 2>&1") == 0; }

TEST(TemplateReferenceTest, PrintfAndEscapersPrintAsTheReference) {
  if (!HaveGo()) GTEST_SKIP() << "no go tool on PATH";
  platform::testing::TempDir tmp("template-reference");
  ASSERT_FALSE(tmp.path().empty());
  const std::filesystem::path dir = tmp.path();
  std::ofstream(dir / "go.mod") << "module reference\n\ngo 1.19\n";
  std::ofstream(dir / "main.go") << kReference;
  const std::vector<std::string> cases = Cases();
  {
    std::ofstream in(dir / "cases.txt");
    for (const auto& c : cases) in << c << "\n";
  }
  // Its own caches, no network, and a bound on the time it may take.
  std::string cmd = "cd '" + dir.string() + "' && GOCACHE='" + (dir / "cache").string() +
                    "' GOPATH='" + (dir / "gopath").string() +
                    "' GOPROXY=off GOFLAGS=-mod=mod GOTOOLCHAIN=local timeout 300 go run . "
                    "<cases.txt >out.txt 2>err.txt";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << platform::testing::ReadFile(dir / "err.txt");

  std::ifstream out(dir / "out.txt", std::ios::binary);
  const Value data = Data();
  int differ = 0;
  for (const auto& c : cases) {
    long long len = 0;
    out >> len;
    out.get();
    std::string want;
    bool want_error = len < 0;
    if (want_error) {
      std::getline(out, want);
    } else {
      want.resize(static_cast<std::size_t>(len));
      out.read(want.data(), len);
      out.get();
    }
    ASSERT_TRUE(out.good()) << "reference output ends early at " << c;
    auto t = Template::Parse("t", c);
    Result<std::string> got = t ? t->Execute(data) : Fail(t.error());
    if (want_error) {
      EXPECT_FALSE(got.has_value()) << c << " gave " << *got << "; the reference: " << want;
      if (!got.has_value()) {
        EXPECT_EQ(got.error().message(), want) << c;
      }
    } else {
      EXPECT_TRUE(got.has_value()) << c << ": " << got.error().message();
      if (got.has_value()) {
        EXPECT_EQ(*got, want) << c;
      }
    }
    if (::testing::Test::HasFailure() && ++differ > 20) break;
  }
}

}  // namespace
}  // namespace platform::tmpl
