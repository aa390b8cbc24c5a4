// The parse trees of a double-brace text template, and their parser.
//
// Text outside "{{" and "}}" is copied as it is; an action inside holds a
// pipeline ("{{.Name | printf "%q"}}"), possibly declaring or assigning
// variables ("{{$x := .A}}"), or a control word: if, else, with, range,
// break, continue, end, define, template and block. One text parses into a
// set of named trees: the template's own and one per "define" or "block".
// The trees are plain data owned by their Template: a variant that needs to
// change what actions print (the HTML-safe one) walks them after parsing and
// appends commands to the pipelines, calling functions it registered beside
// the built-in ones. Parsing is a pure function of its input and safe on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/template/syntax/lex.h"

namespace platform::tmpl {

enum class NodeType {
  kText,
  kAction,
  kIf,
  kWith,
  kRange,
  kList,
  kPipe,
  kCommand,
  kField,
  kVariable,
  kChain,
  kDot,
  kString,
  kNumber,
  kBool,
  kNil,
  kIdentifier,
  kTemplate,
  kBreak,
  kContinue,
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

// Complete before PipeNode: its implicit virtual destructor destroys commands.
struct CommandNode : Node {
  explicit CommandNode(std::size_t p) : Node(NodeType::kCommand, p) {}
  // The operands; the first one is what runs (a function, a field, a value).
  std::vector<std::unique_ptr<Node>> args;
};

struct PipeNode : Node {
  explicit PipeNode(std::size_t p) : Node(NodeType::kPipe, p) {}
  // Variables declared ("$x := ...") or, when is_assign, assigned ("$x = ...").
  std::vector<std::string> decl;
  bool is_assign = false;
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

// "$x.A.B": idents[0] is the variable's name with its "$".
struct VariableNode : Node {
  VariableNode(std::size_t p, std::vector<std::string> i)
      : Node(NodeType::kVariable, p), idents(std::move(i)) {}
  std::vector<std::string> idents;
};

// "(pipeline).A.B": fields looked up from an operand's value.
struct ChainNode : Node {
  ChainNode(std::size_t p, std::unique_ptr<Node> n)
      : Node(NodeType::kChain, p), node(std::move(n)) {}
  std::unique_ptr<Node> node;
  std::vector<std::string> fields;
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

// A number literal and the kinds of value it can stand for, as the language
// types untyped constants: 1 is an int, an unsigned and a float; 1.5 only a
// float; 'a' the integer 97.
struct NumberNode : Node {
  explicit NumberNode(std::size_t p) : Node(NodeType::kNumber, p) {}
  std::string text;
  bool is_int = false;
  bool is_uint = false;
  bool is_float = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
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
  IdentifierNode(std::size_t p, std::string n)
      : Node(NodeType::kIdentifier, p), name(std::move(n)) {}
  std::string name;
};

// {{template "name" pipeline}}; pipe is null without a pipeline.
struct TemplateNode : Node {
  TemplateNode(std::size_t p, std::string n) : Node(NodeType::kTemplate, p), name(std::move(n)) {}
  std::string name;
  std::unique_ptr<PipeNode> pipe;
};

// {{break}} and {{continue}} (NodeType::kBreak, NodeType::kContinue).
struct LoopControlNode : Node {
  LoopControlNode(NodeType t, std::size_t p) : Node(t, p) {}
};

// The node as template text, for error messages ("<.Name>").
std::string NodeString(const Node& node);

// A deep copy, for variants that rewrite a tree once per context it is used in.
std::unique_ptr<Node> CloneNode(const Node& node);
std::unique_ptr<ListNode> CloneList(const ListNode& list);

// True when the list holds nothing but white-space text.
bool IsEmptyTree(const ListNode& list);

// "line:column" of a byte offset in text: the line from 1, the column as the
// number of bytes before the offset on its line.
std::string Position(std::string_view text, std::size_t pos);

using TreeSet = std::map<std::string, std::unique_ptr<ListNode>, std::less<>>;

// Parses text into the tree named `name` and the trees it defines. `funcs`
// are the function names that actions may call; any other identifier is a
// parse error. Errors read "template: <name>:<line>: <what went wrong>".
Result<TreeSet> ParseTrees(std::string_view name, std::string_view text,
                           const std::set<std::string, std::less<>>& funcs);

}  // namespace platform::tmpl
