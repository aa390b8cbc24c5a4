// The parse tree of a double-brace text template, and its parser.
//
// Text outside "{{" and "}}" is copied as it is; an action inside holds a
// pipeline ("{{.Name | printf "%q"}}"), a comment ("{{/* ... */}}") or a
// control word (if, else, with, range, end). "{{- " and " -}}" trim the white
// space on their side. The tree is plain data owned by its Template: a
// variant that needs to change what actions print (an HTML-safe one, say)
// walks the tree after parsing and appends commands to the pipelines, calling
// functions it registered beside the built-in ones. Parsing is a pure
// function of its input and safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::tmpl {

enum class NodeType {
  kText,
  kComment,
  kAction,
  kIf,
  kWith,
  kRange,
  kList,
  kPipe,
  kCommand,
  kField,
  kDot,
  kString,
  kNumber,
  kBool,
  kNil,
  kIdentifier,
};

struct Node {
  Node(NodeType t, std::size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  NodeType type;
  // Byte offset of the node in the template's text.
  std::size_t pos;
};

struct ListNode : Node {
  explicit ListNode(std::size_t p) : Node(NodeType::kList, p) {}
  std::vector<std::unique_ptr<Node>> nodes;
};

struct TextNode : Node {
  TextNode(std::size_t p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  std::string text;
};

struct CommentNode : Node {
  CommentNode(std::size_t p, std::string t) : Node(NodeType::kComment, p), text(std::move(t)) {}
  std::string text;
};

// Complete before PipeNode: its implicit virtual destructor destroys commands.
struct CommandNode : Node {
  explicit CommandNode(std::size_t p) : Node(NodeType::kCommand, p) {}
  // The operands; the first one is what runs (a function, a field, a value).
  std::vector<std::unique_ptr<Node>> args;
};

struct PipeNode : Node {
  explicit PipeNode(std::size_t p) : Node(NodeType::kPipe, p) {}
  std::vector<std::unique_ptr<CommandNode>> cmds;
  // Adds "| name" at the end of the pipeline.
  void AppendCommand(std::string name);
};

struct ActionNode : Node {
  ActionNode(std::size_t p, std::unique_ptr<PipeNode> pl)
      : Node(NodeType::kAction, p), pipe(std::move(pl)) {}
  std::unique_ptr<PipeNode> pipe;
};

// if, with and range. else_list is null when there is no else branch.
struct BranchNode : Node {
  BranchNode(NodeType t, std::size_t p) : Node(t, p) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;
};

// ".A.B": a chain of field names looked up from dot.
struct FieldNode : Node {
  FieldNode(std::size_t p, std::vector<std::string> i)
      : Node(NodeType::kField, p), idents(std::move(i)) {}
  std::vector<std::string> idents;
};

struct DotNode : Node {
  explicit DotNode(std::size_t p) : Node(NodeType::kDot, p) {}
};

struct StringNode : Node {
  StringNode(std::size_t p, std::string q, std::string t)
      : Node(NodeType::kString, p), quoted(std::move(q)), text(std::move(t)) {}
  std::string quoted;  // as written
  std::string text;    // unquoted
};

struct NumberNode : Node {
  explicit NumberNode(std::size_t p) : Node(NodeType::kNumber, p) {}
  std::string text;
  bool is_float = false;  // written with a fraction or an exponent
  std::int64_t int_value = 0;
  double float_value = 0;
};

struct BoolNode : Node {
  BoolNode(std::size_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  bool value;
};

struct NilNode : Node {
  explicit NilNode(std::size_t p) : Node(NodeType::kNil, p) {}
};

// A function name.
struct IdentifierNode : Node {
  IdentifierNode(std::size_t p, std::string n) : Node(NodeType::kIdentifier, p), name(std::move(n)) {}
  std::string name;
};

// The node as template text, for error messages ("<.Name>").
std::string NodeString(const Node& node);

// Appends the UTF-8 form of r; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// "line:column" (both from 1) of a byte offset in text.
std::string Position(std::string_view text, std::size_t pos);

// Parses text into a tree. `funcs` are the function names that actions may
// call; any other identifier is a parse error. Errors read
// "template: <name>:<line>: <what went wrong>".
Result<std::unique_ptr<ListNode>> ParseTree(std::string_view name, std::string_view text,
                                            const std::set<std::string, std::less<>>& funcs);

}  // namespace platform::tmpl
