/*
 * Parses template text into a set of named node trees. The Parser lexes the whole text up front,
 * then walks the tokens by index with recursive descent: top-level text and actions form the tree
 * under the given name, and each {{define}} or {{block}} body becomes its own tree in the TreeSet.
 * The first error is thrown as ParseError and caught in Run, which turns it into a failed Result
 * with a "template: name:line:" prefix. The parse state includes the variables in scope (a stack
 * of names), the range depth that decides where break and continue are allowed, and a nesting
 * depth capped by kMaxDepth. Helper functions unquote string and character literals and decode
 * number literals; NodeString rebuilds template text from a tree, and CloneNode makes a deep copy.
 */
#include "platform/template/syntax/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/gofmt/gofmt.h"

namespace platform::tmpl {
namespace {

// Deeper nesting than this is no template a person writes; the limit keeps
// hostile input from exhausting the stack of the recursive parser and executor.
constexpr int kMaxDepth = 200;

// The parser unwinds with this on its first error.
struct ParseError {
  Error error;
};

// The whole string must be digits of the base. std::from_chars for an unsigned value accepts no
// sign or prefix, so "4g" or "-1" yields nullopt.
std::optional<unsigned long> Digits(std::string_view s, int base) {
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One character or escape of a quoted literal at s[i]; advances i. quote is
// the literal's quote character, which alone may be escaped among the two.
std::optional<char32_t> UnquoteOne(std::string_view s, std::size_t& i, char quote, bool& is_byte) {
  is_byte = false;
  if (i >= s.size()) return std::nullopt;
  if (s[i] != '\\') {
    if (s[i] == quote) return std::nullopt;
    auto d = gofmt::DecodeRune(s.substr(i));
    i += d.size;
    // An invalid UTF-8 byte decodes as U+FFFD with width 1. It is returned as the raw byte, so the
    // string keeps it; a real U+FFFD is 3 bytes wide and is not affected.
    if (d.size == 1 && d.rune == 0xFFFD) {
      is_byte = true;
      return static_cast<unsigned char>(s[i - 1]);
    }
    return d.rune;
  }
  if (++i >= s.size()) return std::nullopt;
  char e = s[i++];
  switch (e) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
      return '\\';
    case '\'':
    case '"':
      // A double-quoted string cannot contain \' and a character constant cannot contain \".
      if (e != quote) return std::nullopt;
      return static_cast<char32_t>(e);
    case 'x':
    case 'u':
    case 'U': {
      int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return std::nullopt;
      auto v = Digits(s.substr(i, n), 16);
      if (!v) return std::nullopt;
      i += n;
      if (e == 'x') {
        // In a string, \x gives a raw byte. In a character constant the same value is a code point
        // from 0 to 255.
        is_byte = quote == '"';
        return static_cast<char32_t>(*v);
      }
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return std::nullopt;
      return static_cast<char32_t>(*v);
    }
    default:
      if (e >= '0' && e <= '7') {
        if (i + 2 > s.size()) return std::nullopt;
        // An octal escape has exactly three digits, including e: "\101" is 65, and "\777" (511) is
        // rejected.
        auto v = Digits(s.substr(i - 1, 3), 8);
        if (!v || *v > 255) return std::nullopt;
        i += 2;
        is_byte = quote == '"';
        return static_cast<char32_t>(*v);
      }
      return std::nullopt;
  }
}

// q still has its quotes and comes from a string token. A raw string only loses its carriage
// returns. An interpreted string is decoded escape by escape: raw bytes are appended as they are
// and runes as UTF-8.
std::optional<std::string> UnquoteString(std::string_view q) {
  if (q.size() < 2) return std::nullopt;
  if (q.front() == '`') {
    std::string out;
    for (char c : q.substr(1, q.size() - 2)) {
      if (c != '\r') out += c;
    }
    return out;
  }
  std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    bool is_byte = false;
    auto r = UnquoteOne(body, i, '"', is_byte);
    if (!r) return std::nullopt;
    if (is_byte) {
      out += static_cast<char>(*r);
    } else {
      AppendRune(out, *r);
    }
  }
  return out;
}

// Reads an optional sign and a magnitude. 0x, 0o and 0b prefixes are recognized in either case,
// and a bare leading 0 means octal, so "0" is 0, "017" is 15 and "09" fails. Overflow of the
// 64-bit magnitude fails in from_chars.
bool ParseGoInt(std::string_view text, bool allow_sign, std::uint64_t& mag, bool& negative) {
  negative = false;
  if (allow_sign && !text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (text.size() >= 2 && text[0] == '0') {
    // OR-ing in 0x20 lowercases an ASCII letter, so 'X' and 'x' match alike.
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    if (p == 'o') base = 8, prefixed = true;
    if (p == 'b') base = 2, prefixed = true;
    if (prefixed) {
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
      if (text.empty()) {
        mag = 0;
        return true;
      }
    }
  }
  // Underscores may stand only between digits, after a base prefix or
  // after the leading 0 of an octal number.
  std::string digits;
  // An underscore is allowed first only after a prefix or an octal 0: "0_7" is 7, while "_1",
  // "1__0" and "10_" fail.
  bool last_underscore = base == 10;
  for (char c : text) {
    if (c == '_') {
      if (last_underscore) return false;
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    digits += c;
  }
  if (last_underscore && !digits.empty()) return false;
  if (digits.empty()) return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  return ec == std::errc() && p == digits.data() + digits.size();
}

// Removes underscores after checking where they stand. It then requires a 'p' exponent on a hex
// mantissa, rejects x or p in a decimal literal and rejects any 'i', and has strtod convert the
// rest, which must be consumed entirely. "1_000.5" gives 1000.5 and "0x1p-2" gives 0.25.
std::optional<double> ParseGoFloat(std::string_view text) {
  std::string_view unsigned_text = text;
  if (!unsigned_text.empty() && (unsigned_text[0] == '+' || unsigned_text[0] == '-')) {
    unsigned_text.remove_prefix(1);
  }
  const std::size_t sign = text.size() - unsigned_text.size();
  const bool hex_text = unsigned_text.size() > 1 && unsigned_text[0] == '0' &&
                        (unsigned_text[1] | 0x20) == 'x';
  // Digits of a hex mantissa are hex digits; those of an exponent decimal.
  const std::size_t exponent = text.find_first_of(hex_text ? "pP" : "eE");
  auto is_digit = [&](std::size_t j) {
    auto c = static_cast<unsigned char>(text[j]);
    return hex_text && j < exponent ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
  };
  // Underscores may stand only between digits, or between a base prefix
  // and a digit.
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // An underscore must follow a digit or come right after "0x", and must be followed by a
      // digit, so "0x_1p0" passes and "1_.5" fails.
      bool after = i > sign && (is_digit(i - 1) || (hex_text && i == sign + 2));
      if (!after || i + 1 == text.size() || !is_digit(i + 1)) return std::nullopt;
      continue;
    }
    s += text[i];
  }
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] | 0x20) == 'x';
  if (hex && s.find_first_of("pP") == std::string::npos) return std::nullopt;
  if (!hex && s.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  if (body.empty() || s.find_first_of("iI") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // A literal too large for a double is no number; one too small is zero.
  if (end != s.c_str() + s.size() || std::isinf(d)) return std::nullopt;
  return d;
}

class Parser {
 public:
  // funcs_ is held by reference and must outlive the Parser; the text is lexed once, here.
  Parser(std::string_view name, std::string_view text,
         const std::set<std::string, std::less<>>& funcs)
      : name_(name), text_(text), funcs_(funcs), toks_(Lex(text)) {}

  Result<TreeSet> Run() {
    try {
      auto root = std::make_unique<ListNode>(0);
      vars_ = {"$"};
      // A {{define}} is found by lookahead: the index is saved, and it is put back when the action
      // turns out to be something else.
      while (Peek().type != Tok::kEOF) {
        if (Peek().type == Tok::kLeftDelim) {
          std::size_t at = i_;
          Next();
          if (NextNonSpace().type == Tok::kDefine) {
            ParseDefinition();
            continue;
          }
          i_ = at;
        }
        auto n = TextOrAction();
        // A {{end}} or {{else}} at the top level has nothing to close.
        if (n.end || n.is_else) Fail(fmt::format("unexpected {}", n.control));
        if (n.node) root->nodes.push_back(std::move(n.node));
      }
      // The top-level tree is added last. If it is only whitespace, a {{define}} with the same
      // name, added earlier, is kept.
      Add(std::string(name_), std::move(root));
      return std::move(trees_);
    } catch (ParseError& e) {
      return platform::Fail(e.error);
    }
  }

 private:
  // What an item of a list turned out to be: a node, or the {{end}} or
  // {{else}} that closes the list.
  struct Item {
    std::unique_ptr<Node> node;
    bool end = false;
    bool is_else = false;
    std::size_t pos = 0;
    std::string control;  // "{{end}}" or "{{else}}", for messages
  };

  // line_ is the line of the token most recently read or peeked.
  [[noreturn]] void Fail(std::string_view message) {
    throw ParseError{Error::New(fmt::format("template: {}:{}: {}", name_, line_, message))};
  }
  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    // A lexical error token is reported with its own message, so lexer errors surface at the point
    // the parser reaches them.
    if (t.type == Tok::kError) Fail(t.text);
    Fail(fmt::format("unexpected {} in {}", TokenString(t), context));
  }

  const Token& Next() {
    // Reads past the end return the last token (kEOF or kError) again, and i_ never goes beyond
    // size().
    const Token& t = toks_[std::min(i_, toks_.size() - 1)];
    if (i_ < toks_.size()) ++i_;
    line_ = t.line;
    return t;
  }
  void Backup(std::size_t n = 1) { i_ -= n; }
  const Token& Peek() {
    const Token& t = toks_[std::min(i_, toks_.size() - 1)];
    line_ = t.line;
    return t;
  }
  const Token& NextNonSpace() {
    for (;;) {
      const Token& t = Next();
      if (t.type != Tok::kSpace) return t;
    }
  }
  // Spaces before the token are consumed for good; only the non-space token itself is put back.
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    Backup();
    return t;
  }
  const Token& Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }

  void Enter() {
    // Counts if, with, range, block and parenthesized pipelines, so deep nesting fails before the
    // recursion grows further.
    if (++depth_ > kMaxDepth) Fail("max nesting depth exceeded");
  }
  void Leave() { --depth_; }

  // A name may appear twice only if one of the bodies is empty or whitespace. An empty body never
  // replaces a filled one, while a filled one replaces an empty one.
  void Add(std::string name, std::unique_ptr<ListNode> root) {
    auto it = trees_.find(name);
    if (it == trees_.end() || IsEmptyTree(*it->second)) {
      trees_[name] = std::move(root);
      return;
    }
    if (!IsEmptyTree(*root))
      Fail(fmt::format("template: multiple definition of template {}", gofmt::Quote(name)));
  }

  // {{define "name"}} ... {{end}}, at the top level only.
  void ParseDefinition() {
    const Token& t = NextNonSpace();
    if (t.type != Tok::kString && t.type != Tok::kRawString) Unexpected(t, "define clause");
    auto name = UnquoteString(t.text);
    if (!name) Fail("invalid syntax");
    Expect(Tok::kRightDelim, "define clause");
    // A definition body sees only "$"; the outer variables are restored afterwards.
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    auto root = std::make_unique<ListNode>(Peek().pos);
    Item end = ItemList(*root);
    // A {{else}} cannot close a definition.
    if (!end.end) Fail(fmt::format("unexpected {} in define clause", end.control));
    vars_ = std::move(saved_vars);
    Add(*name, std::move(root));
  }

  // Items up to the {{end}} or {{else}} that closes the list.
  Item ItemList(ListNode& list) {
    // A kError token is not kEOF, so it reaches TextOrAction and is reported through Unexpected.
    while (PeekNonSpace().type != Tok::kEOF) {
      Item n = TextOrAction();
      if (n.end || n.is_else) return n;
      if (n.node) list.nodes.push_back(std::move(n.node));
    }
    Fail("unexpected EOF");
  }

  Item TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kText:
        return Item{std::make_unique<TextNode>(t.pos, t.text)};
      case Tok::kLeftDelim:
        return Action();
      default:
        Unexpected(t, "input");
    }
  }

  Item Action() {
    // A keyword after "{{" chooses the control form. Any other token is put back and the action is
    // parsed as a pipeline.
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kBlock:
        return Item{BlockControl()};
      case Tok::kBreak:
      case Tok::kContinue:
        return Item{LoopControl(t)};
      case Tok::kElse:
        return ElseControl();
      case Tok::kEnd: {
        std::size_t pos = Expect(Tok::kRightDelim, "end").pos;
        Item end;
        end.end = true;
        end.pos = pos;
        end.control = "{{end}}";
        return end;
      }
      case Tok::kIf:
        return Item{Control(NodeType::kIf, "if")};
      case Tok::kRange:
        return Item{Control(NodeType::kRange, "range")};
      case Tok::kTemplate:
        return Item{TemplateControl()};
      case Tok::kWith:
        return Item{Control(NodeType::kWith, "with")};
      default:
        break;
    }
    Backup();
    std::size_t pos = Peek().pos;
    return Item{std::make_unique<ActionNode>(pos, Pipeline("command", Tok::kRightDelim))};
  }

  std::unique_ptr<Node> LoopControl(const Token& t) {
    bool is_break = t.type == Tok::kBreak;
    std::string context = is_break ? "{{break}}" : "{{continue}}";
    const Token& next = NextNonSpace();
    if (next.type != Tok::kRightDelim) Unexpected(next, context);
    // break and continue count only inside a range body. BlockControl resets the depth, so a range
    // outside a block's body does not count.
    if (range_depth_ == 0) Fail(context + " outside {{range}}");
    return std::make_unique<LoopControlNode>(is_break ? NodeType::kBreak : NodeType::kContinue,
                                             t.pos);
  }

  Item ElseControl() {
    const Token& peek = PeekNonSpace();
    Item e;
    e.is_else = true;
    e.control = "{{else}}";
    // "{{else if ...}}" opens a branch inside the else; "{{else with ...}}"
    // is not part of the language.
    if (peek.type == Tok::kIf) {
      e.pos = peek.pos;
      return e;
    }
    e.pos = Expect(Tok::kRightDelim, "else").pos;
    return e;
  }

  // Handles if, with and range. The variables that the pipeline and the body declare are dropped
  // by the resize at the end.
  std::unique_ptr<Node> Control(NodeType type, std::string_view context) {
    Enter();
    std::size_t saved_vars = vars_.size();
    auto branch = std::make_unique<BranchNode>(type, 0);
    branch->pipe = Pipeline(context, Tok::kRightDelim);
    branch->pos = branch->pipe->pos;
    branch->list = std::make_unique<ListNode>(PeekNonSpace().pos);
    // Only the main list counts as inside the range, so {{break}} in a range's else list is an
    // error.
    if (type == NodeType::kRange) ++range_depth_;
    Item next = ItemList(*branch->list);
    if (type == NodeType::kRange) --range_depth_;
    if (next.is_else) {
      branch->else_list = std::make_unique<ListNode>(next.pos);
      // For "{{if a}}x{{else if b}}y{{end}}" the else list holds one nested if node, and that
      // nested Control consumes the shared {{end}}.
      if (type == NodeType::kIf && Peek().type == Tok::kIf) {
        Next();
        branch->else_list->nodes.push_back(Control(NodeType::kIf, "if"));
      } else {
        Item end = ItemList(*branch->else_list);
        if (!end.end) Fail(fmt::format("expected end; found {}", end.control));
      }
    }
    vars_.resize(saved_vars);
    Leave();
    return branch;
  }

  std::string TemplateName(const Token& t, std::string_view context) {
    if (t.type != Tok::kString && t.type != Tok::kRawString) Unexpected(t, context);
    auto name = UnquoteString(t.text);
    if (!name) Fail("invalid syntax");
    return *name;
  }

  std::unique_ptr<Node> TemplateControl() {
    const Token& t = NextNonSpace();
    auto node = std::make_unique<TemplateNode>(t.pos, TemplateName(t, "template clause"));
    // A pipeline is optional: {{template "x"}} has none, while {{template "x" .}} passes one.
    if (NextNonSpace().type != Tok::kRightDelim) {
      Backup();
      node->pipe = Pipeline("template clause", Tok::kRightDelim);
    }
    return node;
  }

  // {{block "name" pipeline}} ... {{end}}: a definition and its use in one.
  std::unique_ptr<Node> BlockControl() {
    Enter();
    const Token& t = NextNonSpace();
    auto node = std::make_unique<TemplateNode>(t.pos, TemplateName(t, "block clause"));
    // The block's pipeline is required; an empty one fails with "missing value for block clause".
    node->pipe = Pipeline("block clause", Tok::kRightDelim);
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    int saved_range = range_depth_;
    // The body is parsed as a separate tree, with a fresh variable scope and no enclosing range,
    // and the node only refers to it by name.
    range_depth_ = 0;
    auto root = std::make_unique<ListNode>(Peek().pos);
    Item end = ItemList(*root);
    if (!end.end) Fail(fmt::format("unexpected {} in block clause", end.control));
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    Add(node->name, std::move(root));
    Leave();
    return node;
  }

  // Reads any declarations, then the commands up to the end token, which is "}}" for an action or
  // ")" for a parenthesized pipeline.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, Tok end) {
    auto pipe = std::make_unique<PipeNode>(PeekNonSpace().pos);
    Declarations(*pipe, context);
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
        case Tok::kBool:
        case Tok::kCharConstant:
        case Tok::kComplex:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  // Handles "$x :=", "$x =" and, in range only, "$i, $e :=". The names enter scope before the
  // commands are parsed. A variable not followed by = or := is rewound so that it is read as an
  // operand.
  void Declarations(PipeNode& pipe, std::string_view context) {
    for (;;) {
      const Token& v = PeekNonSpace();
      if (v.type != Tok::kVariable) return;
      std::size_t at = i_;
      NextNonSpace();
      const Token& after = Peek();
      const Token& next = PeekNonSpace();
      if (next.type == Tok::kAssign || next.type == Tok::kDeclare) {
        pipe.is_assign = next.type == Tok::kAssign;
        NextNonSpace();
        pipe.decl.push_back(v.text);
        vars_.push_back(v.text);
        return;
      }
      if (next.type == Tok::kChar && next.text == ",") {
        NextNonSpace();
        pipe.decl.push_back(v.text);
        vars_.push_back(v.text);
        // A comma is allowed only after the first variable of a range; anywhere else it means too
        // many declarations.
        if (context == "range" && pipe.decl.size() < 2) {
          Tok t = PeekNonSpace().type;
          if (t == Tok::kVariable || t == Tok::kRightDelim || t == Tok::kRightParen) continue;
          Fail("range can only initialize variables");
        }
        Fail(fmt::format("too many declarations in {}", context));
      }
      (void)after;
      i_ = at;
      return;
    }
  }

  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) Fail(fmt::format("missing value for {}", context));
    // Each stage after the first receives the previous value as its last argument, so a constant
    // there cannot run: "{{.X | 3}}" fails at stage 2.
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Fail(fmt::format("non executable command in pipeline stage {}", i + 1));
        default:
          break;
      }
    }
  }

  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      // Operand returns null when the next token is not a term; Next below then reads that token.
      if (auto operand = Operand()) cmd->args.push_back(std::move(operand));
      const Token& t = Next();
      // A space means another operand follows. Two operands with nothing between them, as "a""b",
      // fail with "unexpected ... in operand".
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        // The closing "}}" or ")" is left for Pipeline; a '|' is consumed and ends this command.
        Backup();
      } else if (t.type != Tok::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Fail("empty command");
    return cmd;
  }

  // kField tokens that directly follow a term attach to it. ".A.B" becomes one field node with
  // idents A and B, "$x.A" a variable with idents $x and A, and "(p).A" a chain. The position
  // moves to the first trailing field.
  std::unique_ptr<Node> Operand() {
    auto node = Term();
    if (!node) return node;
    if (Peek().type != Tok::kField) return node;
    std::size_t pos = Peek().pos;
    std::vector<std::string> fields;
    while (Peek().type == Tok::kField) fields.push_back(Next().text.substr(1));
    switch (node->type) {
      case NodeType::kField: {
        auto& f = static_cast<FieldNode&>(*node);
        f.idents.insert(f.idents.end(), fields.begin(), fields.end());
        f.pos = pos;
        return node;
      }
      case NodeType::kVariable: {
        auto& v = static_cast<VariableNode&>(*node);
        v.idents.insert(v.idents.end(), fields.begin(), fields.end());
        v.pos = pos;
        return node;
      }
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      case NodeType::kDot:
        Fail(fmt::format("unexpected . after term {}", gofmt::Quote(NodeString(*node))));
      default: {
        auto chain = std::make_unique<ChainNode>(pos, std::move(node));
        chain->fields = std::move(fields);
        return chain;
      }
    }
  }

  std::unique_ptr<Node> Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      // Function names are checked against funcs_ while parsing, not when the template runs.
      case Tok::kIdentifier:
        if (!funcs_.contains(t.text))
          Fail(fmt::format("function {} not defined", gofmt::Quote(t.text)));
        return std::make_unique<IdentifierNode>(t.pos, t.text);
      case Tok::kDot:
        return std::make_unique<DotNode>(t.pos);
      case Tok::kNil:
        return std::make_unique<NilNode>(t.pos);
      case Tok::kVariable:
        // Only variables declared in an enclosing scope, or "$", are accepted.
        if (std::find(vars_.begin(), vars_.end(), t.text) == vars_.end()) {
          Fail(fmt::format("undefined variable {}", gofmt::Quote(t.text)));
        }
        return std::make_unique<VariableNode>(t.pos, std::vector<std::string>{t.text});
      case Tok::kField:
        return std::make_unique<FieldNode>(t.pos, std::vector<std::string>{t.text.substr(1)});
      case Tok::kBool:
        return std::make_unique<BoolNode>(t.pos, t.text == "true");
      case Tok::kCharConstant:
      case Tok::kComplex:
      case Tok::kNumber:
        return Number(t);
      case Tok::kLeftParen: {
        Enter();
        auto pipe = Pipeline("parenthesized pipeline", Tok::kRightParen);
        Leave();
        return pipe;
      }
      case Tok::kString:
      case Tok::kRawString: {
        auto s = UnquoteString(t.text);
        if (!s) Fail("invalid syntax");
        return std::make_unique<StringNode>(t.pos, t.text, std::move(*s));
      }
      default:
        Backup();
        return nullptr;
    }
  }

  // Works out which of the int, uint and float forms can hold the literal; for a character
  // constant all three hold the code point, so 'a' is 97.
  std::unique_ptr<Node> Number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos);
    n->text = t.text;
    if (t.type == Tok::kComplex) Fail(fmt::format("complex number {} is not supported", t.text));
    if (t.type == Tok::kCharConstant) {
      std::string_view body = std::string_view(t.text).substr(1);
      std::size_t i = 0;
      bool is_byte = false;
      auto r = UnquoteOne(body, i, '\'', is_byte);
      if (!r) Fail("invalid syntax");
      // Only the closing quote may follow the character, so 'ab' is malformed.
      if (body.substr(i) != "'") Fail(fmt::format("malformed character constant: {}", t.text));
      n->is_int = n->is_uint = n->is_float = true;
      n->int_value = static_cast<std::int64_t>(*r);
      n->uint_value = *r;
      n->float_value = static_cast<double>(*r);
      return n;
    }
    if (!t.text.empty() && t.text.back() == 'i')
      Fail(fmt::format("complex number {} is not supported", t.text));
    std::uint64_t mag = 0;
    bool negative = false;
    // "-9223372036854775808" gives a magnitude of 2^63, which fits as an int because negative
    // widens the limit by one. "18446744073709551615" fits only as uint. A signed literal is never
    // uint unless its magnitude is 0.
    if (ParseGoInt(t.text, true, mag, negative)) {
      if (t.text[0] != '+' && t.text[0] != '-') {
        n->is_uint = true;
        n->uint_value = mag;
      }
      if (mag <= static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
        n->is_int = true;
        n->int_value =
            negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
        if (mag == 0) n->is_uint = true;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->float_value = static_cast<double>(n->int_value);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float_value = static_cast<double>(n->uint_value);
    } else if (auto f = ParseGoFloat(t.text)) {
      // When integer parsing failed but float parsing succeeded, a literal with no '.', exponent
      // or 'p' can only be an integer too large for 64 bits, as "18446744073709551616".
      if (t.text.find_first_of(".eEpP") == std::string::npos)
        Fail(fmt::format("integer overflow: {}", gofmt::Quote(t.text)));
      n->is_float = true;
      n->float_value = *f;
      if (std::isfinite(*f) && std::trunc(*f) == *f) {
        // The bounds are exactly -2^63 and 2^64, checked before the casts because converting an
        // out-of-range double to an integer is undefined. "1e3" is therefore also int and uint
        // 1000.
        if (*f >= -9.223372036854775808e18 && *f < 9.223372036854775808e18) {
          n->is_int = true;
          n->int_value = static_cast<std::int64_t>(*f);
        }
        if (*f >= 0 && *f < 1.8446744073709551616e19) {
          n->is_uint = true;
          n->uint_value = static_cast<std::uint64_t>(*f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) {
      Fail(fmt::format("illegal number syntax: {}", gofmt::Quote(t.text)));
    }
    return n;
  }

  std::string_view name_;
  std::string_view text_;
  const std::set<std::string, std::less<>>& funcs_;
  std::vector<Token> toks_;
  // Index into toks_ of the next token to read.
  std::size_t i_ = 0;
  int line_ = 1;
  int depth_ = 0;
  int range_depth_ = 0;
  // Stack of the variable names in scope; a control restores it by resizing it to its earlier
  // length.
  std::vector<std::string> vars_;
  TreeSet trees_;
};

void AppendNodeString(const Node& node, std::string& out);

// Writes a pipeline such as "$x := a b | c".
void AppendPipeString(const PipeNode& pipe, std::string& out) {
  for (std::size_t i = 0; i < pipe.decl.size(); ++i) {
    if (i > 0) out += ", ";
    out += pipe.decl[i];
  }
  if (!pipe.decl.empty()) out += pipe.is_assign ? " = " : " := ";
  for (std::size_t i = 0; i < pipe.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    AppendNodeString(*pipe.cmds[i], out);
  }
}

void AppendIdents(const std::vector<std::string>& idents, std::string& out) {
  for (std::size_t i = 0; i < idents.size(); ++i) {
    if (i > 0) out += ".";
    out += idents[i];
  }
}

// Rebuilds template text from a tree, without whitespace control or comments. An else-if comes out
// as {{else}}{{if b}}...{{end}}{{end}}, and a block as its {{template}} call. Strings and numbers
// keep their source spelling.
void AppendNodeString(const Node& node, std::string& out) {
  switch (node.type) {
    case NodeType::kText:
      out += static_cast<const TextNode&>(node).text;
      break;
    case NodeType::kAction:
      out += "{{";
      AppendPipeString(*static_cast<const ActionNode&>(node).pipe, out);
      out += "}}";
      break;
    case NodeType::kIf:
    case NodeType::kWith:
    case NodeType::kRange: {
      const auto& b = static_cast<const BranchNode&>(node);
      out += node.type == NodeType::kIf     ? "{{if "
             : node.type == NodeType::kWith ? "{{with "
                                            : "{{range ";
      AppendPipeString(*b.pipe, out);
      out += "}}";
      AppendNodeString(*b.list, out);
      if (b.else_list) {
        out += "{{else}}";
        AppendNodeString(*b.else_list, out);
      }
      out += "{{end}}";
      break;
    }
    case NodeType::kList:
      for (const auto& n : static_cast<const ListNode&>(node).nodes) AppendNodeString(*n, out);
      break;
    case NodeType::kPipe:
      AppendPipeString(static_cast<const PipeNode&>(node), out);
      break;
    case NodeType::kCommand: {
      const auto& cmd = static_cast<const CommandNode&>(node);
      for (std::size_t i = 0; i < cmd.args.size(); ++i) {
        if (i > 0) out += " ";
        if (cmd.args[i]->type == NodeType::kPipe) {
          out += "(";
          AppendNodeString(*cmd.args[i], out);
          out += ")";
        } else {
          AppendNodeString(*cmd.args[i], out);
        }
      }
      break;
    }
    case NodeType::kField:
      // A field prints as ".A.B"; a variable joins its idents with '.', giving "$x.A".
      for (const auto& id : static_cast<const FieldNode&>(node).idents) out += "." + id;
      break;
    case NodeType::kVariable:
      AppendIdents(static_cast<const VariableNode&>(node).idents, out);
      break;
    case NodeType::kChain: {
      const auto& c = static_cast<const ChainNode&>(node);
      if (c.node->type == NodeType::kPipe) {
        out += "(";
        AppendNodeString(*c.node, out);
        out += ")";
      } else {
        AppendNodeString(*c.node, out);
      }
      for (const auto& f : c.fields) out += "." + f;
      break;
    }
    case NodeType::kDot:
      out += ".";
      break;
    case NodeType::kString:
      out += static_cast<const StringNode&>(node).quoted;
      break;
    case NodeType::kNumber:
      out += static_cast<const NumberNode&>(node).text;
      break;
    case NodeType::kBool:
      out += static_cast<const BoolNode&>(node).value ? "true" : "false";
      break;
    case NodeType::kNil:
      out += "nil";
      break;
    case NodeType::kIdentifier:
      out += static_cast<const IdentifierNode&>(node).name;
      break;
    case NodeType::kTemplate: {
      const auto& t = static_cast<const TemplateNode&>(node);
      out += "{{template " + gofmt::Quote(t.name);
      if (t.pipe) {
        out += " ";
        AppendPipeString(*t.pipe, out);
      }
      out += "}}";
      break;
    }
    case NodeType::kBreak:
      out += "{{break}}";
      break;
    case NodeType::kContinue:
      out += "{{continue}}";
      break;
  }
}

// Deep copy: every command and argument is cloned, not shared.
std::unique_ptr<PipeNode> ClonePipe(const PipeNode& p) {
  auto c = std::make_unique<PipeNode>(p.pos);
  c->decl = p.decl;
  c->is_assign = p.is_assign;
  for (const auto& cmd : p.cmds) {
    auto cc = std::make_unique<CommandNode>(cmd->pos);
    for (const auto& a : cmd->args) cc->args.push_back(CloneNode(*a));
    c->cmds.push_back(std::move(cc));
  }
  return c;
}

}  // namespace

// Adds a stage that calls the named function with no arguments, at the pipeline's position, so
// that "{{.X}}" reads as ".X | name".
void PipeNode::AppendCommand(std::string name) {
  auto cmd = std::make_unique<CommandNode>(pos);
  cmd->args.push_back(std::make_unique<IdentifierNode>(pos, std::move(name)));
  cmds.push_back(std::move(cmd));
}

std::string NodeString(const Node& node) {
  std::string out;
  AppendNodeString(node, out);
  return out;
}

std::unique_ptr<ListNode> CloneList(const ListNode& list) {
  auto c = std::make_unique<ListNode>(list.pos);
  for (const auto& n : list.nodes) c->nodes.push_back(CloneNode(*n));
  return c;
}

// Leaf nodes are copy-constructed; nodes that own children clone each child.
std::unique_ptr<Node> CloneNode(const Node& node) {
  switch (node.type) {
    case NodeType::kText:
      return std::make_unique<TextNode>(static_cast<const TextNode&>(node));
    case NodeType::kAction:
      return std::make_unique<ActionNode>(node.pos,
                                          ClonePipe(*static_cast<const ActionNode&>(node).pipe));
    case NodeType::kIf:
    case NodeType::kWith:
    case NodeType::kRange: {
      const auto& b = static_cast<const BranchNode&>(node);
      auto c = std::make_unique<BranchNode>(node.type, node.pos);
      c->pipe = ClonePipe(*b.pipe);
      c->list = CloneList(*b.list);
      if (b.else_list) c->else_list = CloneList(*b.else_list);
      return c;
    }
    case NodeType::kList:
      return CloneList(static_cast<const ListNode&>(node));
    case NodeType::kPipe:
      return ClonePipe(static_cast<const PipeNode&>(node));
    case NodeType::kCommand: {
      auto c = std::make_unique<CommandNode>(node.pos);
      for (const auto& a : static_cast<const CommandNode&>(node).args)
        c->args.push_back(CloneNode(*a));
      return c;
    }
    case NodeType::kField:
      return std::make_unique<FieldNode>(static_cast<const FieldNode&>(node));
    case NodeType::kVariable:
      return std::make_unique<VariableNode>(static_cast<const VariableNode&>(node));
    case NodeType::kChain: {
      const auto& ch = static_cast<const ChainNode&>(node);
      auto c = std::make_unique<ChainNode>(node.pos, CloneNode(*ch.node));
      c->fields = ch.fields;
      return c;
    }
    case NodeType::kDot:
      return std::make_unique<DotNode>(node.pos);
    case NodeType::kString:
      return std::make_unique<StringNode>(static_cast<const StringNode&>(node));
    case NodeType::kNumber:
      return std::make_unique<NumberNode>(static_cast<const NumberNode&>(node));
    case NodeType::kBool:
      return std::make_unique<BoolNode>(static_cast<const BoolNode&>(node));
    case NodeType::kNil:
      return std::make_unique<NilNode>(node.pos);
    case NodeType::kIdentifier:
      return std::make_unique<IdentifierNode>(static_cast<const IdentifierNode&>(node));
    case NodeType::kTemplate: {
      const auto& t = static_cast<const TemplateNode&>(node);
      auto c = std::make_unique<TemplateNode>(node.pos, t.name);
      if (t.pipe) c->pipe = ClonePipe(*t.pipe);
      return c;
    }
    case NodeType::kBreak:
    case NodeType::kContinue:
      return std::make_unique<LoopControlNode>(node.type, node.pos);
  }
  // Any node type that is not handled above yields null.
  return nullptr;
}

// True when every node is text made only of ASCII whitespace; a list with no nodes is empty, and
// any action makes it non-empty.
bool IsEmptyTree(const ListNode& list) {
  for (const auto& n : list.nodes) {
    if (n->type != NodeType::kText) return false;
    for (char c : static_cast<const TextNode&>(*n).text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
  }
  return true;
}

// Formats "line:column" with the line counted from 1 and the byte column from 0. For "ab\ncd", pos
// 4 gives "2:1". pos is clamped to the text length.
std::string Position(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t line = 1 + std::count(text.begin(), text.begin() + pos, '\n');
  std::size_t line_start = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  std::size_t col = line_start == std::string_view::npos ? pos : pos - line_start - 1;
  return fmt::format("{}:{}", line, col);
}

Result<TreeSet> ParseTrees(std::string_view name, std::string_view text,
                           const std::set<std::string, std::less<>>& funcs) {
  return Parser(name, text, funcs).Run();
}

}  // namespace platform::tmpl
