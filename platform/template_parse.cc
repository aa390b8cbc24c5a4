/*
 * Turns template source into a node tree and back into text. Parser scans for "{{", emits text
 * nodes between actions, lexes each action into tokens, then parses the tokens into pipelines of
 * commands. It recurses through ParseList and ParseBranch for if/with/range bodies that close on a
 * shared {{end}}. Parse position, pending right trim and nesting depth live in the Parser and are
 * shared by all its methods, so lexing is driven in order from ParseList. AppendNodeString prints
 * a tree back as template text, and the free functions provide UTF-8 encoding, line:column
 * positions and pipeline extension for the HTML escaper.
 */
#include "platform/template_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace platform::tmpl {
namespace {

// Deeper nesting than this is no template a person writes; the limit keeps
// hostile input from exhausting the stack of the recursive parser and executor.
constexpr int kMaxDepth = 100;

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

enum class Tok { kField, kDot, kString, kRawString, kNumber, kIdent, kLParen, kRParen, kPipe };

struct Token {
  Tok type;
  std::string text;
  // Byte offset of the token's first character in the whole template text, used for error line
  // numbers.
  std::size_t pos;
};

// One action's tokens, lexed up to and including its closing delimiter.
struct Action {
  std::vector<Token> tokens;
  std::size_t pos;  // of the opening delimiter
};

enum class Control { kEOF, kEnd, kElse };

struct ListEnd {
  // kEOF means the text ran out, which ParseList allows only for the top-level list.
  Control control = Control::kEOF;
  Action action;  // the control action; for else, its tokens follow "else"
};

class ParseFailure {
 public:
  std::size_t pos;
  std::string message;
};

std::optional<std::string> Unquote(std::string_view q) {
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // The escaped character must lie before the closing quote, so a backslash right before it
    // fails.
    if (++i + 1 >= q.size()) return std::nullopt;
    char e = q[i];
    auto hex = [&](int digits) -> std::optional<unsigned long> {
      // All digits must lie before the closing quote. For \x41, h is "41" and i ends on the last
      // digit, so the loop's ++i moves past it. A non-hex digit stops from_chars short of the end
      // and fails.
      if (i + digits >= q.size()) return std::nullopt;
      std::string_view h = q.substr(i + 1, digits);
      unsigned long v = 0;
      auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
      if (ec != std::errc() || p != h.data() + h.size()) return std::nullopt;
      i += digits;
      return v;
    };
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return std::nullopt;
        AppendRune(out, static_cast<char32_t>(*v));
        break;
      }
      default:
        // Three octal digits must fit before the closing quote; e.g. \101 is 65, and the loop's
        // ++i then steps past the third digit.
        if (e >= '0' && e <= '7' && i + 2 < q.size() - 1) {
          std::string_view o = q.substr(i, 3);
          unsigned v = 0;
          auto [p, ec] = std::from_chars(o.data(), o.data() + o.size(), v, 8);
          if (ec != std::errc() || p != o.data() + 3 || v > 255) return std::nullopt;
          out += static_cast<char>(v);
          i += 2;
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// Holds views of name and text and a reference to funcs, so all three must outlive the Parser; the
// returned tree owns copies of every string it keeps. funcs lists the names a template may call,
// and any other identifier is a parse error.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text,
         const std::set<std::string, std::less<>>& funcs)
      : name_(name), text_(text), funcs_(funcs) {}

  // The root list is parsed as not nested, so a top-level {{end}} or {{else}} is an error and EOF
  // ends it normally.
  Result<std::unique_ptr<ListNode>> Run() {
    auto root = std::make_unique<ListNode>(0);
    auto end = ParseList(*root, /*nested=*/false);
    if (!end) return Fail(end.error());
    return root;
  }

 private:
  Error Failure(std::size_t pos, std::string_view message) const {
    // The line is 1 plus the newlines before pos, with pos clamped to the text, so an EOF error
    // reports the last line.
    std::size_t line = 1 + std::count(text_.begin(), text_.begin() + std::min(pos, text_.size()), '\n');
    return Error::New(fmt::format("template: {}:{}: {}", name_, line, message));
  }

  // Parses text and actions into list until EOF or a control word. Returns the
  // control word and its action, for the enclosing branch to handle.
  Result<ListEnd> ParseList(ListNode& list, bool nested) {
    for (;;) {
      // Each turn takes the text up to the next "{{" or to the end, trims it, then handles the
      // action or comment that follows.
      std::size_t open = text_.find(kLeftDelim, pos_);
      std::string_view text = text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos
                                                                              : open - pos_);
      // A left trim marker is "{{-" followed by whitespace; "{{-3}}" stays an ordinary action with
      // a negative number. E.g. "a \n{{- .X}}" keeps only "a" as text.
      bool trim_left = open != std::string_view::npos && open + 3 < text_.size() &&
                       text_[open + 2] == '-' && IsSpace(text_[open + 3]);
      // trim_right_ is set by the lexer when the previous action or comment closed with " -}}",
      // and applies only to the start of this text.
      if (trim_right_) {
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
        trim_right_ = false;
      }
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) {
        // The node's position is the offset of the text in the template, taken after trimming.
        list.nodes.push_back(std::make_unique<TextNode>(text.data() - text_.data(), std::string(text)));
      }
      if (open == std::string_view::npos) {
        // Reaching EOF inside an if/with/range body means its {{end}} is missing.
        if (nested) return Fail(Failure(text_.size(), "unexpected EOF"));
        return ListEnd{};
      }
      pos_ = open + kLeftDelim.size() + (trim_left ? 2 : 0);
      while (trim_left && pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
      if (text_.substr(pos_).starts_with(kLeftComment)) {
        auto comment = LexComment(open);
        if (!comment) return Fail(comment.error());
        list.nodes.push_back(std::move(*comment));
        continue;
      }
      auto action = LexAction(open);
      if (!action) return Fail(action.error());
      auto end = ParseAction(list, std::move(*action), nested);
      if (!end) return Fail(end.error());
      // An optional holding a value is a control word that ends this list; an empty one means the
      // action was appended and scanning goes on.
      if (end->has_value()) return std::move(**end);
    }
  }

  // Handles one lexed action: appends it to list, or returns the control word
  // that ends list.
  Result<std::optional<ListEnd>> ParseAction(ListNode& list, Action action, bool nested) {
    const auto& toks = action.tokens;
    // An empty action, "{{}}", has no command.
    if (toks.empty()) return Fail(Failure(action.pos, "missing value for command"));
    const Token& first = toks[0];
    if (first.type == Tok::kIdent && (first.text == "end" || first.text == "else")) {
      if (!nested) return Fail(Failure(first.pos, fmt::format("unexpected {{{{{}}}}}", first.text)));
      if (first.text == "end" && toks.size() > 1) {
        return Fail(Failure(toks[1].pos, fmt::format("unexpected {} in end", Describe(toks[1]))));
      }
      ListEnd end{first.text == "end" ? Control::kEnd : Control::kElse, std::move(action)};
      // The control word itself is dropped, so an else carries only what follows it, e.g. "if .B"
      // for {{else if .B}}.
      end.action.tokens.erase(end.action.tokens.begin());
      return std::optional<ListEnd>(std::move(end));
    }
    if (first.type == Tok::kIdent &&
        (first.text == "if" || first.text == "with" || first.text == "range")) {
      std::vector<Token> rest(toks.begin() + 1, toks.end());
      auto branch = ParseBranch(first.text, first.pos, std::move(rest));
      if (!branch) return Fail(branch.error());
      list.nodes.push_back(std::move(*branch));
      return std::optional<ListEnd>();
    }
    auto pipe = ParseWholePipeline(toks, action.pos, "command");
    if (!pipe) return Fail(pipe.error());
    list.nodes.push_back(std::make_unique<ActionNode>(action.pos, std::move(*pipe)));
    return std::optional<ListEnd>();
  }

  Result<std::unique_ptr<Node>> ParseBranch(const std::string& kind, std::size_t pos,
                                            std::vector<Token> toks) {
    // depth_ counts open branches and parentheses together, so the 101st level of either fails.
    if (++depth_ > kMaxDepth) return Fail(Failure(pos, "max nesting depth exceeded"));
    NodeType type = kind == "if" ? NodeType::kIf : kind == "with" ? NodeType::kWith : NodeType::kRange;
    auto branch = std::make_unique<BranchNode>(type, pos);
    auto pipe = ParseWholePipeline(toks, pos, kind);
    if (!pipe) return Fail(pipe.error());
    branch->pipe = std::move(*pipe);
    branch->list = std::make_unique<ListNode>(pos);
    // The body ends at {{end}} or {{else}}; EOF inside it was already reported by the nested
    // ParseList.
    auto end = ParseList(*branch->list, /*nested=*/true);
    if (!end) return Fail(end.error());
    if (end->control == Control::kElse) {
      // rest holds the tokens after "else". Only the same keyword chains, so {{else with}} inside
      // an if, or any {{else range}}, falls through to the unexpected-token error below.
      auto& rest = end->action.tokens;
      branch->else_list = std::make_unique<ListNode>(end->action.pos);
      // "{{else if x}}" (and "{{else with x}}") chains a branch that shares
      // the one closing {{end}}.
      if (!rest.empty() && rest[0].type == Tok::kIdent && rest[0].text == kind && kind != "range") {
        std::size_t chained_pos = rest[0].pos;
        std::vector<Token> chained(rest.begin() + 1, rest.end());
        // The chained branch parses its own body and else and consumes the {{end}}, which closes
        // this branch too, so this branch returns without reading further.
        auto nested = ParseBranch(kind, chained_pos, std::move(chained));
        if (!nested) return Fail(nested.error());
        branch->else_list->nodes.push_back(std::move(*nested));
        --depth_;
        return std::unique_ptr<Node>(std::move(branch));
      }
      if (!rest.empty()) {
        return Fail(Failure(rest[0].pos, fmt::format("unexpected {} in else", Describe(rest[0]))));
      }
      auto else_end = ParseList(*branch->else_list, /*nested=*/true);
      if (!else_end) return Fail(else_end.error());
      // A second {{else}} in the same branch is rejected here.
      if (else_end->control != Control::kEnd) {
        return Fail(Failure(else_end->action.pos, "expected end; found {{else}}"));
      }
    }
    --depth_;
    return std::unique_ptr<Node>(std::move(branch));
  }

  // Parses all of an action's tokens as one pipeline; context names the construct in error
  // messages, e.g. "missing value for if".
  Result<std::unique_ptr<PipeNode>> ParseWholePipeline(const std::vector<Token>& toks,
                                                       std::size_t pos, std::string_view context) {
    std::size_t k = 0;
    auto pipe = ParsePipeline(toks, k, pos, context, /*in_paren=*/false);
    if (!pipe) return Fail(pipe.error());
    if (k < toks.size()) {
      return Fail(Failure(toks[k].pos, fmt::format("unexpected {} in {}", Describe(toks[k]), context)));
    }
    return pipe;
  }

  Result<std::unique_ptr<PipeNode>> ParsePipeline(const std::vector<Token>& toks, std::size_t& k,
                                                  std::size_t pos, std::string_view context,
                                                  bool in_paren) {
    // Nodes take the position of their first token, or the action's position when no token is
    // left.
    auto pipe = std::make_unique<PipeNode>(k < toks.size() ? toks[k].pos : pos);
    for (;;) {
      auto cmd = std::make_unique<CommandNode>(k < toks.size() ? toks[k].pos : pos);
      // A command is the operands up to "|" or ")"; a ")" is left for the caller of a
      // parenthesized pipeline to consume.
      while (k < toks.size() && toks[k].type != Tok::kPipe && toks[k].type != Tok::kRParen) {
        auto operand = ParseOperand(toks, k);
        if (!operand) return Fail(operand.error());
        cmd->args.push_back(std::move(*operand));
      }
      if (cmd->args.empty()) {
        std::size_t at = k < toks.size() ? toks[k].pos : pos;
        if (pipe->cmds.empty()) return Fail(Failure(at, fmt::format("missing value for {}", context)));
        return Fail(Failure(at, "missing command after |"));
      }
      // The stage index is zero-based here and reported one-based.
      if (auto err = CheckCommand(*cmd, pipe->cmds.size()); !err.empty()) return Fail(err);
      pipe->cmds.push_back(std::move(cmd));
      if (k < toks.size() && toks[k].type == Tok::kPipe) {
        ++k;
        continue;
      }
      break;
    }
    // Outside parentheses a ")" cuts the pipeline short, which is an error.
    if (k < toks.size() && toks[k].type == Tok::kRParen && !in_paren) {
      return Fail(Failure(toks[k].pos, "unexpected right paren"));
    }
    return pipe;
  }

  // Rejects nil as a command head in any stage, and requires every stage after the first to start
  // with something callable: a function name, a field or a parenthesized pipeline. E.g. {{.X |
  // "s"}} fails for stage 2.
  Error CheckCommand(const CommandNode& cmd, std::size_t stage) const {
    const Node& head = *cmd.args[0];
    if (head.type == NodeType::kNil) return Failure(head.pos, "nil is not a command");
    bool executable = head.type == NodeType::kIdentifier || head.type == NodeType::kField ||
                      head.type == NodeType::kPipe;
    if (stage > 0 && !executable) {
      return Failure(head.pos, fmt::format("non executable command in pipeline stage {}", stage + 1));
    }
    return Error();
  }

  Result<std::unique_ptr<Node>> ParseOperand(const std::vector<Token>& toks, std::size_t& k) {
    const Token& t = toks[k++];
    switch (t.type) {
      case Tok::kField: {
        std::vector<std::string> idents;
        std::size_t start = 1;
        // ".A.B" yields {"A", "B"}: start skips the leading dot, and each '.' ends one name.
        while (start <= t.text.size()) {
          std::size_t dot = t.text.find('.', start);
          if (dot == std::string::npos) dot = t.text.size();
          idents.push_back(t.text.substr(start, dot - start));
          start = dot + 1;
        }
        return std::unique_ptr<Node>(std::make_unique<FieldNode>(t.pos, std::move(idents)));
      }
      case Tok::kDot:
        return std::unique_ptr<Node>(std::make_unique<DotNode>(t.pos));
      case Tok::kString: {
        auto text = Unquote(t.text);
        if (!text) return Fail(Failure(t.pos, fmt::format("invalid syntax in quoted string {}", t.text)));
        // The node keeps both the original quoted text, for printing, and the decoded value.
        return std::unique_ptr<Node>(std::make_unique<StringNode>(t.pos, t.text, std::move(*text)));
      }
      // Raw strings lose only their backticks; their contents are taken as written, with no
      // escapes.
      case Tok::kRawString:
        return std::unique_ptr<Node>(
            std::make_unique<StringNode>(t.pos, t.text, t.text.substr(1, t.text.size() - 2)));
      case Tok::kNumber:
        return ParseNumber(t);
      case Tok::kIdent:
        if (t.text == "true" || t.text == "false") {
          return std::unique_ptr<Node>(std::make_unique<BoolNode>(t.pos, t.text == "true"));
        }
        if (t.text == "nil") return std::unique_ptr<Node>(std::make_unique<NilNode>(t.pos));
        // Keywords are valid only as the first token of an action; elsewhere, as in {{.X | if}},
        // they are errors.
        if (t.text == "if" || t.text == "else" || t.text == "end" || t.text == "with" ||
            t.text == "range") {
          return Fail(Failure(t.pos, fmt::format("unexpected <{}> in command", t.text)));
        }
        // Functions are resolved at parse time, so every function a template uses must be in funcs
        // before parsing.
        if (!funcs_.contains(t.text)) {
          return Fail(Failure(t.pos, fmt::format("function \"{}\" not defined", t.text)));
        }
        return std::unique_ptr<Node>(std::make_unique<IdentifierNode>(t.pos, t.text));
      case Tok::kLParen: {
        if (++depth_ > kMaxDepth) return Fail(Failure(t.pos, "max nesting depth exceeded"));
        // The nested pipeline stops at the ")" and leaves it for the check below; its position is
        // then moved to the "(".
        auto pipe = ParsePipeline(toks, k, t.pos, "parenthesized pipeline", /*in_paren=*/true);
        if (!pipe) return Fail(pipe.error());
        if (k >= toks.size() || toks[k].type != Tok::kRParen) {
          return Fail(Failure(t.pos, "unclosed left paren"));
        }
        ++k;
        --depth_;
        (*pipe)->pos = t.pos;
        return std::unique_ptr<Node>(std::move(*pipe));
      }
      case Tok::kRParen:
      case Tok::kPipe:
        break;
    }
    return Fail(Failure(t.pos, fmt::format("unexpected {} in operand", Describe(t))));
  }

  // Keeps the original text for printing. Text with a 0x prefix, or with no '.', 'e' or 'E', is
  // first tried as a 64-bit integer, which sets both int_value and float_value.
  Result<std::unique_ptr<Node>> ParseNumber(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos);
    n->text = t.text;
    std::string_view s = t.text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    bool floaty = !hex && s.find_first_of(".eE") != std::string_view::npos;
    if (!floaty) {
      std::uint64_t u = 0;
      std::string_view digits = hex ? s.substr(2) : s;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, hex ? 16 : 10);
      // A negative number may reach INT64_MAX + 1 in magnitude, so "-9223372036854775808" gives
      // INT64_MIN.
      if (ec == std::errc() && p == digits.data() + digits.size() &&
          u <= static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
        n->int_value = negative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
        n->float_value = static_cast<double>(n->int_value);
        return std::unique_ptr<Node>(std::move(n));
      }
    }
    // Everything else goes through strtod, which must consume the whole text. E.g. "1e3" becomes
    // the float 1000, and an integer too large for int64 becomes a float. Hex text that failed as
    // an integer is an error instead.
    char* end = nullptr;
    std::string copy(t.text);
    double d = std::strtod(copy.c_str(), &end);
    if (hex || end != copy.c_str() + copy.size() || copy.empty()) {
      return Fail(Failure(t.pos, fmt::format("illegal number syntax: \"{}\"", t.text)));
    }
    n->is_float = true;
    n->float_value = d;
    return std::unique_ptr<Node>(std::move(n));
  }

  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::kLParen: return "\"(\"";
      case Tok::kRParen: return "\")\"";
      case Tok::kPipe: return "\"|\"";
      default: return "<" + t.text + ">";
    }
  }

  // pos_ is just inside the opening delimiter, at "/*".
  Result<std::unique_ptr<Node>> LexComment(std::size_t open) {
    std::size_t close = text_.find(kRightComment, pos_ + kLeftComment.size());
    if (close == std::string_view::npos) return Fail(Failure(open, "unclosed comment"));
    std::string body(text_.substr(pos_, close + kRightComment.size() - pos_));
    pos_ = close + kRightComment.size();
    if (text_.substr(pos_).starts_with(" -}}")) {
      trim_right_ = true;
      pos_ += 4;
    } else if (text_.substr(pos_).starts_with(kRightDelim)) {
      pos_ += kRightDelim.size();
    } else {
      return Fail(Failure(open, "comment ends before closing delimiter"));
    }
    return std::unique_ptr<Node>(std::make_unique<CommentNode>(open, std::move(body)));
  }

  // pos_ is just inside the opening delimiter (after any trim marker).
  Result<Action> LexAction(std::size_t open) {
    Action action{{}, open};
    for (;;) {
      // Whitespace followed by "-}}" closes the action and sets the right trim; a "}}" right after
      // a token or whitespace closes it without trimming.
      while (pos_ < text_.size() && IsSpace(text_[pos_])) {
        if (text_.substr(pos_ + 1).starts_with("-}}")) {
          trim_right_ = true;
          pos_ += 4;
          return action;
        }
        ++pos_;
      }
      if (pos_ >= text_.size()) return Fail(Failure(open, "unclosed action"));
      if (text_.substr(pos_).starts_with(kRightDelim)) {
        pos_ += kRightDelim.size();
        return action;
      }
      auto tok = LexToken();
      if (!tok) return Fail(tok.error());
      action.tokens.push_back(std::move(*tok));
    }
  }

  // Called only with pos_ on a non-space character inside an action. It advances pos_ past one
  // token and records the token's raw text and start.
  Result<Token> LexToken() {
    std::size_t start = pos_;
    char c = text_[pos_];
    auto take = [&](Tok type) {
      return Token{type, std::string(text_.substr(start, pos_ - start)), start};
    };
    auto peek = [&](std::size_t off) { return pos_ + off < text_.size() ? text_[pos_ + off] : '\0'; };
    if (c == '"') {
      for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
        // A backslash skips the next character, so \" does not end the string. A newline stops the
        // scan, and the string is then reported unterminated; the meaning of escapes is left to
        // Unquote.
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') ++pos_;
        if (text_[pos_] == '\n') break;
      }
      if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(Failure(start, "unterminated quoted string"));
      ++pos_;
      return take(Tok::kString);
    }
    if (c == '`') {
      // Raw strings end at the next backtick and may span lines.
      std::size_t close = text_.find('`', pos_ + 1);
      if (close == std::string_view::npos) return Fail(Failure(start, "unterminated raw quoted string"));
      pos_ = close + 1;
      return take(Tok::kRawString);
    }
    if (c == '.' && IsAlpha(peek(1))) {
      // A field chain such as ".A.B2" goes on while each '.' is followed by a letter.
      while (peek(0) == '.' && IsAlpha(peek(1))) {
        ++pos_;
        while (pos_ < text_.size() && IsAlnum(text_[pos_])) ++pos_;
      }
      return take(Tok::kField);
    }
    // Numbers start with a digit, with a sign or '.' before a digit, or with a sign before
    // ".digit", as in "-.5". Letters, digits, dots and a sign after e or E are taken greedily,
    // e.g. "1e-3" or "0x1F", and ParseNumber checks the result.
    if (IsDigit(c) || ((c == '+' || c == '-' || c == '.') && (IsDigit(peek(1)) || (peek(1) == '.' && IsDigit(peek(2)))))) {
      if (c == '+' || c == '-') ++pos_;
      while (pos_ < text_.size()) {
        char d = text_[pos_];
        if (IsAlnum(d) || d == '.') {
          ++pos_;
        } else if ((d == '+' || d == '-') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')) {
          ++pos_;
        } else {
          break;
        }
      }
      return take(Tok::kNumber);
    }
    // Any '.' that starts neither a field nor a number is the dot.
    if (c == '.') {
      ++pos_;
      return take(Tok::kDot);
    }
    if (IsAlpha(c)) {
      while (pos_ < text_.size() && IsAlnum(text_[pos_])) ++pos_;
      return take(Tok::kIdent);
    }
    ++pos_;
    switch (c) {
      case '(': return take(Tok::kLParen);
      case ')': return take(Tok::kRParen);
      case '|': return take(Tok::kPipe);
      case '$':
        return Fail(Failure(start, "unexpected \"$\" in action: variables are not supported"));
      default:
        break;
    }
    // Control bytes and bytes from 0x7f up are shown in hex rather than printed raw.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return Fail(Failure(start, fmt::format("unrecognized character in action: byte 0x{:02x}",
                                             static_cast<unsigned char>(c))));
    }
    return Fail(Failure(start, fmt::format("unrecognized character in action: '{}'", c)));
  }

  std::string_view name_;
  std::string_view text_;
  const std::set<std::string, std::less<>>& funcs_;
  std::size_t pos_ = 0;
  bool trim_right_ = false;
  int depth_ = 0;
};

void AppendNodeString(const Node& node, std::string& out);

void AppendPipeString(const PipeNode& pipe, std::string& out) {
  for (std::size_t i = 0; i < pipe.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    AppendNodeString(*pipe.cmds[i], out);
  }
}

// Prints a node back as template text. Trim markers are not reproduced, and a chained {{else if}}
// prints as {{else}} followed by a nested {{if ...}}...{{end}} before the outer {{end}}.
void AppendNodeString(const Node& node, std::string& out) {
  switch (node.type) {
    case NodeType::kText:
      out += static_cast<const TextNode&>(node).text;
      break;
    case NodeType::kComment:
      out += "{{" + static_cast<const CommentNode&>(node).text + "}}";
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
      out += node.type == NodeType::kIf ? "{{if " : node.type == NodeType::kWith ? "{{with " : "{{range ";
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
      out += "(";
      AppendPipeString(static_cast<const PipeNode&>(node), out);
      out += ")";
      break;
    case NodeType::kCommand: {
      const auto& cmd = static_cast<const CommandNode&>(node);
      for (std::size_t i = 0; i < cmd.args.size(); ++i) {
        if (i > 0) out += " ";
        AppendNodeString(*cmd.args[i], out);
      }
      break;
    }
    case NodeType::kField:
      for (const auto& id : static_cast<const FieldNode&>(node).idents) out += "." + id;
      break;
    case NodeType::kDot:
      out += ".";
      break;
    case NodeType::kString:
      // Strings and numbers print their original source text, not the decoded value.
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
  }
}

}  // namespace

// Appends r as UTF-8 in one to four bytes, replacing surrogates and values above 0x10FFFF with
// U+FFFD. E.g. U+00E9 becomes 0xC3 0xA9: 0xC0 | (0xE9 >> 6), then 0x80 | (0xE9 & 0x3F).
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Adds a final stage made of the single identifier name, so {{.X}} prints as {{.X | name}}. The
// name is not checked against any function set, and the new nodes take the pipeline's position.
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

// Returns a 1-based "line:column" for a byte offset clamped to the text, counting the column in
// bytes from the last newline before pos. E.g. in "ab\ncd", pos 4 gives "2:2".
std::string Position(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t line = 1 + std::count(text.begin(), text.begin() + pos, '\n');
  std::size_t line_start = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  std::size_t col = line_start == std::string_view::npos ? pos + 1 : pos - line_start;
  return fmt::format("{}:{}", line, col);
}

// Each call uses a fresh Parser, so position, trim and depth state start over.
Result<std::unique_ptr<ListNode>> ParseTree(std::string_view name, std::string_view text,
                                            const std::set<std::string, std::less<>>& funcs) {
  return Parser(name, text, funcs).Run();
}

}  // namespace platform::tmpl
