// An indenting JSON writer for the files the builder emits (manifest.json).
//
// The writer produces the layout those files need: two spaces of indentation
// per level, ": " between a key and its value, empty objects and lists as
// "{}" and "[]", and no line feed after the last closing bracket. Texts are
// escaped so the output is safe to embed in HTML: "<", ">" and "&" become
// \u003c, \u003e and \u0026, and U+2028 and U+2029 are escaped too; bytes that
// are not valid UTF-8 are written as \ufffd. Floating-point numbers are
// printed in the shortest form that reads back to the same value, the way
// JavaScript prints numbers (1.0 as 1, 1e21 as 1e+21, 1e-7 as 1e-7).
//
// The caller decides member order: the writer writes what it is given, in
// order. A Writer is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::json {

class Writer {
 public:
  explicit Writer(int indent = 2) : indent_(indent) {}
  // A writer for a value that another writer puts in with Raw at `depth`
  // levels of nesting (the levels open where Raw is called).
  Writer(int indent, int depth) : indent_(indent), depth_(depth) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the current object.
  void Key(std::string_view key);

  void String(std::string_view value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // NaN and the infinities have no JSON form: they fail and write nothing.
  Error Double(double value);
  void Bool(bool value);
  void Null();
  // A value written by a Writer made for this depth, put in as it stands.
  void Raw(std::string_view value);

  // Puts the text so far, and then `value`, at the end of `pieces`, as Raw
  // would have written them; the writer goes on from there with no text of
  // its own. A large text is so written out without ever being joined.
  void RawPiece(std::string value, std::vector<std::string>& pieces);

  // The text written so far.
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  struct Level {
    bool is_object;
    bool empty = true;
  };
  int indent_;
  int depth_ = 0;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends value to out as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view value);

// The shortest text that reads back as value, laid out as JavaScript lays out
// numbers. value must be finite.
std::string FormatNumber(double value);

}  // namespace platform::json
