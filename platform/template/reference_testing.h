// The language's reference implementation, the text/template and
// html/template packages of a Go tool on PATH, as an oracle for tests: a
// small program built once per test process, fed requests on its standard
// input, one a line, with every text hex-encoded:
//
//   t TEMPLATE         text/template over ReferenceData()
//   k TEMPLATE         text/template over KindsData()
//   h TEMPLATE VALUE   html/template over the text VALUE
//   r TEMPLATE LO HI   html/template over the text of the characters LO..HI
//                      (hex code points, surrogates left out)
//
// Each request is answered by the length of the output and the output, or
// by -1 and the error on one line.
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/template/template.h"
#include "platform/testing/read_file.h"
#include "platform/testing/temp_dir.h"

namespace platform::tmpl::testing {

inline constexpr const char* kReferenceProgram = R"(package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	htmltemplate "html/template"
	"os"
	"strconv"
	"strings"
	"text/template"
)

type R struct {
	A string
	N any
}

type RL struct {
	L []any
}

type RM struct {
	M map[string]any
}

func unhex(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func answer(out *bufio.Writer, s string, err error) {
	if err != nil {
		fmt.Fprintf(out, "-1\n%s\n", strings.ReplaceAll(err.Error(), "\n", " "))
	} else {
		fmt.Fprintf(out, "%d\n%s\n", len(s), s)
	}
}

func main() {
	data := map[string]any{
		"L":   []any{"x", 1, 2.5, nil},
		"M":   map[string]any{"b": 2, "a": "<a&b>"},
		"R":   R{A: "x y"},
		"Nil": nil,
		"B":   false,
		"E":   true,
		"S":   "s",
	}
	kinds := map[string]any{
		"EL": []any{},
		"R2": R{A: "x y"},
		"R3": R{A: "z"},
		"RL": RL{L: []any{1}},
		"RM": RM{M: map[string]any{"a": 1}},
		"U":  uint64(7),
		"Fn": func(args ...any) (any, error) { return "fn", nil },
	}
	for k, v := range data {
		kinds[k] = v
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f := strings.Split(in.Text(), " ")
		var b strings.Builder
		switch f[0] {
		case "t", "k":
			t, err := template.New("t").Parse(unhex(f[1]))
			if err == nil {
				if f[0] == "t" {
					err = t.Execute(&b, data)
				} else {
					err = t.Execute(&b, kinds)
				}
			}
			answer(out, b.String(), err)
		case "h":
			t, err := htmltemplate.New("t").Parse(unhex(f[1]))
			if err == nil {
				err = t.Execute(&b, unhex(f[2]))
			}
			answer(out, b.String(), err)
		case "r":
			lo, _ := strconv.ParseInt(f[2], 16, 32)
			hi, _ := strconv.ParseInt(f[3], 16, 32)
			var chars strings.Builder
			for r := rune(lo); r <= rune(hi); r++ {
				if r < 0xD800 || r > 0xDFFF {
					chars.WriteRune(r)
				}
			}
			t, err := htmltemplate.New("t").Parse(unhex(f[1]))
			if err == nil {
				err = t.Execute(&b, chars.String())
			}
			answer(out, b.String(), err)
		}
	}
}
)";

// The data of t requests, as the reference program builds it.
inline Value ReferenceData() {
  return Value::Map{
      {"L", Value::List{Value("x"), Value(1), Value(2.5), Value()}},
      {"M", Value::Map{{"b", Value(2)}, {"a", Value("<a&b>")}}},
      {"R", Value::Record("main.R", {{"A", Value("x y")}, {"N", Value()}})},
      {"Nil", Value()},
      {"B", Value(false)},
      {"E", Value(true)},
      {"S", Value("s")},
  };
}

// The data of k requests: that of t requests with a value of every other
// kind beside it.
inline Value KindsData() {
  Value::Map kinds = ReferenceData().as_map();
  kinds.insert({
      {"EL", Value::List{}},
      {"R2", kinds.at("R")},
      {"R3", Value::Record("main.R", {{"A", Value("z")}, {"N", Value()}})},
      {"RL", Value::Record("main.RL", {{"L", Value::List{Value(1)}}})},
      {"RM", Value::Record("main.RM", {{"M", Value::Map{{"a", Value(1)}}}})},
      {"U", Value::Uint(7)},
      {"Fn", Value(Func([](std::span<const Value>) -> Result<Value> { return Value("fn"); }))},
  });
  return kinds;
}

// A function prints as its address, which differs between the engines: the
// texts of a case that names .Fn are compared with every "0x" and the hex
// digits after it read as "0x?".
inline std::string MaskAddresses(std::string_view shown, std::string text) {
  if (shown.find(".Fn") == std::string_view::npos) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '0' && i + 2 < text.size() && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += "x?";
      i += 2;
      while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
    }
  }
  return out;
}

inline std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// What the reference printed for a request: its output, or its error.
struct ReferenceAnswer {
  bool error = false;
  std::string text;
};

class Reference {
 public:
  // The reference program, built on first use; nullptr with the reason in
  // why() when there is no go tool or the program does not build.
  static Reference* Get(std::string& why) {
    static std::string reason;
    static std::unique_ptr<Reference> ref = Build(reason);
    why = reason;
    return ref.get();
  }

  // Runs the program over the requests and gives its whole output.
  std::optional<std::string> Run(const std::string& requests, std::string& err) {
    const std::filesystem::path dir = dir_.path();
    const std::filesystem::path in = dir / "in.txt", out = dir / "out.txt", errs = dir / "err.txt";
    std::ofstream(in, std::ios::binary) << requests;
    std::string cmd = "timeout 300 '" + (dir / "reference").string() + "' <'" +
                      in.string() + "' >'" + out.string() + "' 2>'" + errs.string() + "'";
    int status = std::system(cmd.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      err = platform::testing::ReadFile(errs);
      return std::nullopt;
    }
    return platform::testing::ReadFile(out);
  }

 private:
  static std::unique_ptr<Reference> Build(std::string& why) {
    if (std::system("command -v go >/dev/null 2>&1") != 0) {
      why = "no go tool on PATH: the template language is not compared with its reference";
      return nullptr;
    }
    auto ref = std::unique_ptr<Reference>(new Reference);
    const std::filesystem::path dir = ref->dir_.path();
    if (dir.empty()) {
      why = "no temporary folder for the reference program";
      return nullptr;
    }
    std::ofstream(dir / "go.mod") << "module reference\n\ngo 1.19\n";
    std::ofstream(dir / "main.go") << kReferenceProgram;
    // Its own caches, no network, and a bound on the time it may take.
    std::string cmd = "cd '" + dir.string() + "' && GOCACHE='" + (dir / "cache").string() +
                      "' GOPATH='" + (dir / "gopath").string() +
                      "' GOPROXY=off GOFLAGS=-mod=mod GOTOOLCHAIN=local timeout 300 go build -o "
                      "reference . >build.txt 2>&1";
    int status = std::system(cmd.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      why = "the reference program does not build: " +
            platform::testing::ReadFile(dir / "build.txt");
      return nullptr;
    }
    return ref;
  }

  Reference() : dir_("template-reference") {}
  platform::testing::TempDir dir_;
};

// Reads the answers in turn.
class AnswerReader {
 public:
  explicit AnswerReader(const std::string& output) : in_(output) {}

  std::optional<ReferenceAnswer> Next() {
    long long len = 0;
    if (!(in_ >> len)) return std::nullopt;
    in_.get();
    ReferenceAnswer a;
    a.error = len < 0;
    if (a.error) {
      std::getline(in_, a.text);
    } else {
      a.text.resize(static_cast<std::size_t>(len));
      in_.read(a.text.data(), len);
      in_.get();
    }
    if (!in_) return std::nullopt;
    return a;
  }

 private:
  std::istringstream in_;
};

// Expects what the engine gave for `shown` to be what the reference gave:
// the same output, or an error of the same text.
inline void ExpectAsTheReference(const ReferenceAnswer& want, const Result<std::string>& got,
                                 const std::string& shown) {
  const std::string wanted = MaskAddresses(shown, want.text);
  if (want.error) {
    EXPECT_FALSE(got.has_value()) << shown << " gave " << *got << "; the reference: " << want.text;
    if (!got.has_value()) {
      EXPECT_EQ(MaskAddresses(shown, got.error().message()), wanted) << shown;
    }
  } else {
    EXPECT_TRUE(got.has_value()) << shown << ": " << got.error().message();
    if (got.has_value()) {
      EXPECT_EQ(MaskAddresses(shown, *got), wanted) << shown;
    }
  }
}

}  // namespace platform::tmpl::testing
