// The lexer of the double-brace template language.
//
// Lex turns a template's whole text into tokens: runs of text outside the
// delimiters, and inside "{{" ... "}}" the words of an action (fields,
// variables, literals, keywords, punctuation and runs of space). Trim markers
// ("{{- " and " -}}") are applied here, and comments are dropped. A lexical
// error ends the token list with one kError token whose text is the message;
// the parser reports it when it gets there. Pure and safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tmpl {

enum class Tok {
  kError,
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kBool,
  kChar,          // a printable ASCII character with no other role, as ','
  kCharConstant,  // 'a'
  kComplex,
  kAssign,   // =
  kDeclare,  // :=
  kField,    // .Name
  kIdentifier,
  kLeftParen,
  kRightParen,
  kNumber,
  kPipe,
  kRawString,
  kString,
  kVariable,  // $ or $name
  // Keywords.
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  Tok type;
  std::size_t pos;  // byte offset in the text
  std::string text;
  int line;  // from 1
};

std::vector<Token> Lex(std::string_view text);

// Appends the UTF-8 form of r; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The token as the parser's messages show it: "EOF", "<keyword>", a quoted
// text (shortened after ten bytes), or an error's message.
std::string TokenString(const Token& t);

}  // namespace platform::tmpl
