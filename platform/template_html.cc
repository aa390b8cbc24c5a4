/*
 * Runs after the ordinary parse: Escaper walks the tree in document order, carrying a Context that
 * Advance updates over each literal text node with a small HTML tokenizer. At every action,
 * WalkAction picks an escaper name by context and appends it as a final pipeline stage, and
 * branches are checked so that every path leaves the same context. ParseHTML rejects a template
 * whose walk ends anywhere but plain text. It then registers the escaper functions under the names
 * the appended stages use, so executing the Template applies them.
 */
#include "platform/template_html.h"

#include <fmt/format.h>

#include <cctype>

namespace platform::tmpl {

namespace {

enum class State {
  kText,
  kTag,          // inside a tag, between attributes
  kAttrName,     // inside an attribute name
  kAfterName,    // after an attribute name, before "="
  kBeforeValue,  // after "=", before the value
  kAttrDouble,   // inside a "..." attribute value
  kAttrSingle,   // inside a '...' attribute value
  kAttrUnquoted, // inside an unquoted attribute value
  kComment,      // inside <!-- -->
  kRawText,      // inside <script>, <style>, <textarea> or <title>
};

// Two contexts are equal only if both state and element match, which WalkBranch relies on when it
// compares where branches end.
struct Context {
  State state = State::kText;
  // The element whose raw text we are in or whose start tag we are reading.
  std::string element;
  friend bool operator==(const Context&, const Context&) = default;
};

const char* StateName(State s) {
  switch (s) {
    case State::kText: return "stateText";
    case State::kTag: return "stateTag";
    case State::kAttrName: return "stateAttrName";
    case State::kAfterName: return "stateAfterName";
    case State::kBeforeValue: return "stateBeforeValue";
    case State::kAttrDouble: return "stateAttr delimDoubleQuote";
    case State::kAttrSingle: return "stateAttr delimSingleQuote";
    case State::kAttrUnquoted: return "stateAttr delimSpaceOrTagEnd";
    case State::kComment: return "stateHTMLCmt";
    case State::kRawText: return "stateRCDATA";
  }
  return "?";
}

// Formats as "{stateTag}" or, with an element, "{stateRCDATA script}"; these strings appear in
// escaping error messages.
std::string Describe(const Context& c) {
  if (c.element.empty()) return fmt::format("{{{}}}", StateName(c.state));
  return fmt::format("{{{} {}}}", StateName(c.state), c.element);
}

bool IsRawTextElement(std::string_view e) {
  return e == "script" || e == "style" || e == "textarea" || e == "title";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Ends a start or end tag: raw-text elements switch to raw text.
Context EndTag(const Context& c) {
  // Only start tags carry an element name, since end tags record an empty one, so only <script>,
  // <style>, <textarea> and <title> start tags enter raw text.
  if (IsRawTextElement(c.element)) return {State::kRawText, c.element};
  return {State::kText, ""};
}

// Advances the context over literal template text.
Context Advance(Context c, std::string_view s) {
  // The context carries across text nodes: a text that stops mid-tag or mid-value leaves that
  // state for the next node, which is how a following action finds itself inside an attribute.
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    switch (c.state) {
      case State::kText: {
        // In text only '<' matters; everything before it, and a '<' not followed by a letter, "/"
        // plus a letter, or "!--", stays text.
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) return c;
        i = lt + 1;
        if (s.substr(lt).starts_with("<!--")) {
          c = {State::kComment, ""};
          // Skips the four characters of "<!--", so the search for "-->" starts after them.
          i = lt + 4;
          break;
        }
        bool closing = i < s.size() && s[i] == '/';
        size_t j = closing ? i + 1 : i;
        if (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) {
          size_t k = j;
          while (k < s.size() && !IsSpace(s[k]) && s[k] != '>' && s[k] != '/') ++k;
          // Element names are lowercased, so "<SCRIPT>" also enters raw text; an end tag records
          // no element and so always returns to kText at its '>'.
          c = {State::kTag, closing ? "" : Lower(s.substr(j, k - j))};
          i = k;
        }
        break;
      }
      // In a tag, '>' ends it and a '/' between attributes, as in "<br/>", is skipped; any other
      // non-space character begins an attribute name.
      case State::kTag:
        if (ch == '>') {
          c = EndTag(c);
        } else if (!IsSpace(ch) && ch != '/') {
          c.state = State::kAttrName;
        }
        ++i;
        break;
      case State::kAttrName:
        if (IsSpace(ch)) {
          c.state = State::kAfterName;
        } else if (ch == '=') {
          c.state = State::kBeforeValue;
        } else if (ch == '>') {
          c = EndTag(c);
        } else if (ch == '/') {
          c.state = State::kTag;
        }
        ++i;
        break;
      case State::kAfterName:
        if (ch == '=') {
          c.state = State::kBeforeValue;
        } else if (ch == '>') {
          c = EndTag(c);
        } else if (!IsSpace(ch)) {
          c.state = ch == '/' ? State::kTag : State::kAttrName;
        }
        ++i;
        break;
      // After "=", a quote picks the quoted value state, '>' ends the tag with an empty value, and
      // any other non-space character starts an unquoted value.
      case State::kBeforeValue:
        if (ch == '"') {
          c.state = State::kAttrDouble;
        } else if (ch == '\'') {
          c.state = State::kAttrSingle;
        } else if (ch == '>') {
          c = EndTag(c);
        } else if (!IsSpace(ch)) {
          c.state = State::kAttrUnquoted;
        }
        ++i;
        break;
      case State::kAttrDouble:
      case State::kAttrSingle: {
        char delim = c.state == State::kAttrDouble ? '"' : '\'';
        // A quoted value ends only at its own delimiter, so '>' or the other quote inside it is
        // value text; with no delimiter the whole rest of the text stays inside the value.
        size_t end = s.find(delim, i);
        if (end == std::string_view::npos) return c;
        c.state = State::kTag;
        i = end + 1;
        break;
      }
      case State::kAttrUnquoted:
        if (IsSpace(ch)) {
          c.state = State::kTag;
        } else if (ch == '>') {
          c = EndTag(c);
        }
        ++i;
        break;
      case State::kComment: {
        size_t end = s.find("-->", i);
        if (end == std::string_view::npos) return c;
        c = {State::kText, ""};
        i = end + 3;
        break;
      }
      case State::kRawText: {
        // The closing tag is matched case-insensitively by lowercasing the remainder, e.g.
        // "</script" is found in "x</SCRIPT>". The index then moves past "</" so the tag name and
        // '>' are read in kTag with no element, returning to kText.
        std::string lower = Lower(s.substr(i));
        size_t end = lower.find("</" + c.element);
        if (end == std::string::npos) return c;
        i += end + 2;
        c = {State::kTag, ""};
        break;
      }
    }
  }
  return c;
}

// Names of the functions that the appended escaping stages call; ParseHTML registers each one
// under the same name.
constexpr const char* kHTMLEscaper = "_html_template_htmlescaper";
constexpr const char* kAttrEscaper = "_html_template_attrescaper";
constexpr const char* kJSEscaper = "_html_template_jsvalescaper";
constexpr const char* kCommentEscaper = "_html_template_commentescaper";

class Escaper {
 public:
  explicit Escaper(std::string name) : name_(std::move(name)) {}

  // Threads each node's ending context into the next node and stops at the first escaping error.
  Result<Context> Walk(ListNode& list, Context c) {
    for (auto& node : list.nodes) {
      auto next = WalkNode(*node, c);
      if (!next) return next;
      c = *next;
    }
    return c;
  }

  Error Problem(std::string_view what) const {
    return Error::New(fmt::format("html/template:{}: {}", name_, what));
  }

 private:
  // Text advances the context, actions get an escaper, and if/with/range bodies are checked; other
  // node kinds, such as comments, leave the context unchanged.
  Result<Context> WalkNode(Node& node, const Context& c) {
    switch (node.type) {
      case NodeType::kText:
        return Advance(c, static_cast<TextNode&>(node).text);
      case NodeType::kAction:
        return WalkAction(static_cast<ActionNode&>(node), c);
      case NodeType::kIf:
      case NodeType::kWith:
      case NodeType::kRange:
        return WalkBranch(static_cast<BranchNode&>(node), c);
      case NodeType::kList:
        return Walk(static_cast<ListNode&>(node), c);
      default:
        return c;
    }
  }

  // Changes the parsed tree in place by extending the action's pipeline. Inside <script>, output
  // gets JS escaping; other raw-text elements and every attribute value state get the HTML
  // escaper.
  Result<Context> WalkAction(ActionNode& action, Context c) {
    switch (c.state) {
      case State::kText:
        action.pipe->AppendCommand(kHTMLEscaper);
        return c;
      case State::kRawText:
        action.pipe->AppendCommand(c.element == "script" ? kJSEscaper : kHTMLEscaper);
        return c;
      case State::kComment:
        action.pipe->AppendCommand(kCommentEscaper);
        return c;
      case State::kBeforeValue:
        action.pipe->AppendCommand(kAttrEscaper);
        // An action right after "=" forms an unquoted value, e.g. <a href={{.X}}>, so the context
        // moves on as if the value had started.
        c.state = State::kAttrUnquoted;
        return c;
      case State::kAttrDouble:
      case State::kAttrSingle:
      case State::kAttrUnquoted:
        action.pipe->AppendCommand(kAttrEscaper);
        return c;
      case State::kTag:
      case State::kAttrName:
      case State::kAfterName:
        // Output here would name attributes; refuse it rather than guess.
        return platform::Fail(Problem(fmt::format("{} appears in an ambiguous context within a tag: {}",
                                NodeString(action), Describe(c))));
    }
    return c;
  }

  // Both the body and the else list start from the incoming context. Without an else list the
  // skipped path keeps the incoming context, so {{if .N}}<b x="{{end}} ends its body in
  // kAttrDouble against kText and fails.
  Result<Context> WalkBranch(BranchNode& branch, const Context& c) {
    const char* word = branch.type == NodeType::kIf     ? "if"
                       : branch.type == NodeType::kWith ? "with"
                                                        : "range";
    auto body = Walk(*branch.list, c);
    if (!body) return body;
    // A range body may run again, so it must end where it began; otherwise its next pass would
    // start in a different context.
    if (branch.type == NodeType::kRange && *body != c) {
      return platform::Fail(Problem(fmt::format("on range loop re-entry: {{{{range}}}} branches end in different "
                              "contexts: {}, {}",
                              Describe(c), Describe(*body))));
    }
    Context other = c;
    if (branch.else_list) {
      auto e = Walk(*branch.else_list, c);
      if (!e) return e;
      other = *e;
    }
    if (*body != other) {
      return platform::Fail(Problem(fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", word,
                              Describe(*body), Describe(other))));
    }
    return *body;
  }

  std::string name_;
};

// Formats all arguments into one string with Sprint, then applies the given escaper to it.
Result<Value> Escape(std::span<const Value> args, std::string (*esc)(std::string_view)) {
  return Value(esc(Sprint(args)));
}

}  // namespace

Result<Template> ParseHTML(std::string name, std::string_view text, FuncMap funcs) {
  auto t = Template::Parse(name, text, std::move(funcs));
  if (!t) return t;
  Escaper escaper(name);
  // Walking starts in plain text with no element.
  auto end = escaper.Walk(t->root(), Context{});
  if (!end) return platform::Fail(end.error());
  // Any other ending state fails, including unclosed raw text such as "<script>" with no end tag.
  if (end->state != State::kText) {
    return platform::Fail(escaper.Problem(fmt::format("ends in a non-text context: {}", Describe(*end))));
  }
  t->AddFunc(kHTMLEscaper, [](std::span<const Value> a) { return Escape(a, HTMLEscape); });
  t->AddFunc(kAttrEscaper, [](std::span<const Value> a) { return Escape(a, HTMLEscape); });
  t->AddFunc(kJSEscaper, [](std::span<const Value> a) { return Escape(a, JSEscape); });
  // Output inside an HTML comment is dropped: this stage returns an empty string whatever its
  // input.
  t->AddFunc(kCommentEscaper, [](std::span<const Value>) -> Result<Value> { return Value(""); });
  return t;
}

}  // namespace platform::tmpl
