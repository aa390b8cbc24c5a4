#include "platform/template/html/template_html.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/gofmt/gofmt.h"
#include "platform/template/html/context.h"
#include "platform/template/html/escapers.h"

namespace platform::tmpl {
namespace {

using html::Context;
using html::Delim;
using html::ErrorContext;
using html::State;
using html::URLPart;

// The escaping of one template is a walk over its trees; a walk over a
// part that may be dropped again (a guess at a recursive template's output
// context, a second pass over a range body) runs in a child escaper whose
// findings are merged into its parent only when they hold.
constexpr std::uint64_t kMaxEscapeSteps = 10'000'000;

// Shared by an escaper and all its children.
struct EscapeRun {
  const TreeSet& trees;
  std::string_view text;
  std::uint64_t steps = 0;
  int depth = 0;
  // Copies made by passes whose results were dropped: an error may point
  // into them, so they live as long as the run.
  std::vector<std::unique_ptr<ListNode>> retired;
};

// The contexts at the {{break}}s and {{continue}}s of the range being escaped.
struct RangeContext {
  std::vector<std::pair<Context, const Node*>> breaks;
  std::vector<std::pair<Context, const Node*>> continues;
  RangeContext* outer = nullptr;
};

const std::set<std::string, std::less<>> kPredefinedEscapers = {"html", "urlquery"};

// The predefined escaper that does the same as a contextual one, if any.
std::string_view EquivEscaper(std::string_view name) {
  if (name == html::kAttrEscaper || name == html::kHTMLEscaper || name == html::kRCDATAEscaper) {
    return "html";
  }
  if (name == html::kURLEscaper || name == html::kURLNormalizer) return "urlquery";
  return name;
}

// True when b after a adds nothing.
bool Redundant(std::string_view a, std::string_view b) {
  if (a == html::kCommentEscaper) {
    return b == html::kAttrEscaper || b == html::kHTMLEscaper;
  }
  if (a == html::kCSSEscaper || a == html::kJSRegexpEscaper || a == html::kJSStrEscaper) {
    return b == html::kAttrEscaper;
  }
  if (a == html::kURLEscaper) return b == html::kURLNormalizer;
  return false;
}

const IdentifierNode* CommandIdentifier(const CommandNode& cmd) {
  if (cmd.args.empty() || cmd.args[0]->type != NodeType::kIdentifier) return nullptr;
  return static_cast<const IdentifierNode*>(cmd.args[0].get());
}

// Ends the pipeline with the escapers in s, merging a predefined escaper at
// its end with the contextual one that does the same.
void EnsurePipelineContains(PipeNode& p, std::vector<std::string> s) {
  if (s.empty()) return;
  std::size_t keep = p.cmds.size();
  if (keep > 0) {
    CommandNode& last = *p.cmds.back();
    if (const IdentifierNode* id = CommandIdentifier(last);
        id && kPredefinedEscapers.contains(id->name)) {
      std::string esc = id->name;
      if (p.cmds.size() == 1 && last.args.size() > 1) {
        // {{html a b}} becomes {{_eval_args_ a b | html}}.
        last.args[0] =
            std::make_unique<IdentifierNode>(last.args[0]->pos, std::string(html::kEvalArgs));
        p.AppendCommand(esc);
        ++keep;
      }
      bool dup = false;
      for (auto& name : s) {
        if (EquivEscaper(name) == esc) {
          name = esc;
          dup = true;
        }
      }
      if (dup) --keep;
    }
  }
  std::vector<std::unique_ptr<CommandNode>> cmds;
  std::set<std::string, std::less<>> present;
  for (std::size_t i = 0; i < keep; ++i) {
    if (const IdentifierNode* id = CommandIdentifier(*p.cmds[i]))
      present.insert(std::string(EquivEscaper(id->name)));
    cmds.push_back(std::move(p.cmds[i]));
  }
  for (const auto& name : s) {
    if (present.contains(EquivEscaper(name))) continue;
    if (!cmds.empty()) {
      const IdentifierNode* last = CommandIdentifier(*cmds.back());
      if (last && Redundant(last->name, name)) continue;
    }
    auto cmd = std::make_unique<CommandNode>(p.pos);
    cmd->args.push_back(std::make_unique<IdentifierNode>(p.pos, name));
    cmds.push_back(std::move(cmd));
  }
  p.cmds = std::move(cmds);
}

// An error context when the action uses html or urlquery where the engine
// cannot keep it: anywhere but last in the pipeline, or html in an unquoted
// attribute value.
std::optional<Context> RefusePredefinedEscapers(const Context& c, const ActionNode& n) {
  for (std::size_t i = 0; i < n.pipe->cmds.size(); ++i) {
    const IdentifierNode* id = CommandIdentifier(*n.pipe->cmds[i]);
    if (id == nullptr || !kPredefinedEscapers.contains(id->name)) continue;
    if (i + 1 < n.pipe->cmds.size() ||
        (c.state == State::kAttr && c.delim == Delim::kSpaceOrTagEnd && id->name == "html")) {
      return ErrorContext(
          fmt::format("predefined escaper {} disallowed in template", gofmt::Quote(id->name)), &n);
    }
  }
  return std::nullopt;
}

// The escapers of a value inside a URL, or inside a CSS text that may hold
// one, by the part of the URL it stands in; an error context when that part
// is unknown.
std::optional<Context> AddURLEscapers(const Context& c, const ActionNode& n,
                                      std::vector<std::string>& s) {
  switch (c.url_part) {
    case URLPart::kNone:
      s.emplace_back(html::kURLFilter);
      [[fallthrough]];
    case URLPart::kPreQuery:
      if (c.state == State::kCSSDqStr || c.state == State::kCSSSqStr) {
        s.emplace_back(html::kCSSEscaper);
      } else {
        s.emplace_back(html::kURLNormalizer);
      }
      break;
    case URLPart::kQueryOrFrag:
      s.emplace_back(html::kURLEscaper);
      break;
    case URLPart::kUnknown:
      return ErrorContext(
          fmt::format("{} appears in an ambiguous context within a URL", NodeString(n)), &n);
  }
  return std::nullopt;
}

// Adds the escapers that the action's context needs and moves c on to the
// context after the value. Gives the context to end with instead when the
// action cannot be escaped there (or c is already an error).
std::optional<Context> AddContextEscapers(Context& c, const ActionNode& n,
                                          std::vector<std::string>& s) {
  switch (c.state) {
    case State::kError:
      return c;
    case State::kURL:
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      return AddURLEscapers(c, n, s);
    case State::kJS:
      s.emplace_back(html::kJSValEscaper);
      // A "/" after a value is a division.
      c.js_ctx = html::JSCtx::kDivOp;
      break;
    case State::kJSDqStr:
    case State::kJSSqStr:
      s.emplace_back(html::kJSStrEscaper);
      break;
    case State::kJSBqStr:
      return ErrorContext(fmt::format("{} appears in a JS template literal", NodeString(n)), &n);
    case State::kJSRegexp:
      s.emplace_back(html::kJSRegexpEscaper);
      break;
    case State::kCSS:
      s.emplace_back(html::kCSSValueFilter);
      break;
    case State::kText:
      s.emplace_back(html::kHTMLEscaper);
      break;
    case State::kRCDATA:
      s.emplace_back(html::kRCDATAEscaper);
      break;
    case State::kAttr:
      break;
    case State::kAttrName:
    case State::kTag:
      c.state = State::kAttrName;
      s.emplace_back(html::kHTMLNameFilter);
      break;
    case State::kSrcset:
      s.emplace_back(html::kSrcsetEscaper);
      break;
    default:
      if (!html::IsComment(c.state)) {
        return ErrorContext("unexpected state " + html::StateName(c.state), &n);
      }
      s.emplace_back(html::kCommentEscaper);
  }
  return std::nullopt;
}

// Inside an attribute value the value is escaped for its quotes too, or for
// the blanks that would end an unquoted one.
void AddDelimiterEscaper(const Context& c, std::vector<std::string>& s) {
  if (c.delim == Delim::kSpaceOrTagEnd) {
    s.emplace_back(html::kNospaceEscaper);
  } else if (c.delim != Delim::kNone) {
    s.emplace_back(html::kAttrEscaper);
  }
}

class Escaper {
 public:
  Escaper(EscapeRun& run, Escaper* parent) : run_(run), parent_(parent) {
    if (parent) range_ = parent->range_;
  }
  ~Escaper() {
    for (auto& [name, tree] : derived_) Retire(std::move(tree));
  }
  Escaper(const Escaper&) = delete;
  Escaper& operator=(const Escaper&) = delete;

  // Escapes the template `name` (or its copy for context c) and gives the
  // context after it and the name of the tree to run.
  std::pair<Context, std::string> EscapeTree(const Context& c, const Node* node,
                                             const std::string& name, int line) {
    std::string dname = html::Mangle(c, name);
    called_.insert(dname);
    if (const Context* out = Output(dname)) return {*out, dname};
    auto it = run_.trees.find(name);
    if (it == run_.trees.end()) {
      return {ErrorContext(fmt::format("no such template {}", gofmt::Quote(name)), node, line),
              dname};
    }
    ListNode* tree = it->second.get();
    if (dname != name) {
      tree = Derived(dname);
      if (tree == nullptr) {
        auto copy = CloneList(*it->second);
        tree = copy.get();
        derived_[dname] = std::move(copy);
      }
    }
    if (++run_.depth > kMaxTemplateDepth) {
      --run_.depth;
      return {ErrorContext(fmt::format("exceeded maximum template depth ({})", kMaxTemplateDepth),
                           node, line),
              dname};
    }
    Context out = ComputeOutCtx(c, dname, *tree);
    --run_.depth;
    return {out, dname};
  }

  // Rewrites the trees: escapers into pipelines, texts, the names of
  // templates called in other contexts, and the copies those need.
  void Commit(TreeSet& trees) {
    for (auto& [node, escapers] : action_edits_) EnsurePipelineContains(*node->pipe, escapers);
    for (auto& [node, text] : text_edits_) node->text = text;
    for (auto& [node, name] : template_edits_) node->name = name;
    for (auto& [name, tree] : derived_) trees[name] = std::move(tree);
  }

 private:
  const Context* Output(const std::string& dname) const {
    for (const Escaper* e = this; e != nullptr; e = e->parent_) {
      auto it = e->output_.find(dname);
      if (it != e->output_.end()) return &it->second;
    }
    return nullptr;
  }

  ListNode* Derived(const std::string& dname) const {
    for (const Escaper* e = this; e != nullptr; e = e->parent_) {
      auto it = e->derived_.find(dname);
      if (it != e->derived_.end()) return it->second.get();
    }
    return nullptr;
  }

  void Retire(std::unique_ptr<ListNode> tree) {
    if (tree) run_.retired.push_back(std::move(tree));
  }

  void Merge(Escaper& child) {
    for (auto& [k, v] : child.output_) output_[k] = v;
    for (auto& [k, v] : child.derived_) {
      Retire(std::move(derived_[k]));
      derived_[k] = std::move(v);
    }
    called_.insert(child.called_.begin(), child.called_.end());
    for (auto& [k, v] : child.action_edits_) action_edits_[k] = std::move(v);
    for (auto& [k, v] : child.text_edits_) text_edits_[k] = std::move(v);
    for (auto& [k, v] : child.template_edits_) template_edits_[k] = std::move(v);
  }

  Context ComputeOutCtx(const Context& c, const std::string& dname, ListNode& tree) {
    auto [c1, ok] = EscapeTemplateBody(c, dname, tree);
    if (!ok && c1.state != State::kError) {
      // Assume the output context that the first pass found, and check it.
      auto [c2, ok2] = EscapeTemplateBody(c1, dname, tree);
      if (ok2) {
        c1 = c2;
        ok = true;
      }
    }
    if (!ok && c1.state != State::kError) {
      return ErrorContext(fmt::format("cannot compute output context for template {}", dname),
                          &tree);
    }
    return c1;
  }

  std::pair<Context, bool> EscapeTemplateBody(const Context& c, const std::string& dname,
                                              ListNode& tree) {
    // A recursive call to this template takes c as the output context.
    output_[dname] = c;
    Escaper child(run_, this);
    Context c1 = child.EscapeList(c, &tree);
    bool ok = c1.state != State::kError && (!child.called_.contains(dname) || c == c1);
    if (ok) Merge(child);
    return {c1, ok};
  }

  Context EscapeList(Context c, ListNode* list) {
    if (list == nullptr) return c;
    for (auto& n : list->nodes) {
      if (c.state == State::kDead || c.state == State::kError) break;
      c = Escape(c, *n);
    }
    return c;
  }

  Context Escape(const Context& c, Node& n) {
    if (++run_.steps > kMaxEscapeSteps) {
      return ErrorContext(fmt::format("escaping exceeds the limit of {} steps", kMaxEscapeSteps),
                          &n);
    }
    switch (n.type) {
      case NodeType::kAction:
        return EscapeAction(c, static_cast<ActionNode&>(n));
      case NodeType::kBreak:
      case NodeType::kContinue: {
        auto& list = n.type == NodeType::kBreak ? range_->breaks : range_->continues;
        list.emplace_back(c, &n);
        return Context{.state = State::kDead};
      }
      case NodeType::kIf:
        return EscapeBranch(c, static_cast<BranchNode&>(n), "if");
      case NodeType::kWith:
        return EscapeBranch(c, static_cast<BranchNode&>(n), "with");
      case NodeType::kRange:
        return EscapeBranch(c, static_cast<BranchNode&>(n), "range");
      case NodeType::kList:
        return EscapeList(c, static_cast<ListNode*>(&n));
      case NodeType::kTemplate: {
        auto& t = static_cast<TemplateNode&>(n);
        auto [c1, name] = EscapeTree(c, &t, t.name, 0);
        if (name != t.name) template_edits_[&t] = name;
        return c1;
      }
      case NodeType::kText:
        return EscapeText(c, static_cast<TextNode&>(n));
      default:
        return ErrorContext("escaping " + NodeString(n) + " is unimplemented", &n);
    }
  }

  int LineOf(const Node& n) const {
    std::size_t pos = std::min(n.pos, run_.text.size());
    return 1 + static_cast<int>(std::count(run_.text.begin(), run_.text.begin() + pos, '\n'));
  }

  Context EscapeAction(Context c, ActionNode& n) {
    // An assignment prints nothing.
    if (!n.pipe->decl.empty()) return c;
    c = html::Nudge(c);
    if (auto refused = RefusePredefinedEscapers(c, n)) return *refused;
    std::vector<std::string> escapers;
    if (auto ended = AddContextEscapers(c, n, escapers)) return *ended;
    AddDelimiterEscaper(c, escapers);
    action_edits_[&n] = std::move(escapers);
    return c;
  }

  Context Join(const Context& a, const Context& b, const Node& node, std::string_view name) {
    if (a.state == State::kError) return a;
    if (b.state == State::kError) return b;
    if (a.state == State::kDead) return b;
    if (b.state == State::kDead) return a;
    if (a == b) return a;
    Context c = a;
    c.url_part = b.url_part;
    if (c == b) {
      // Only the part of the URL differs.
      c.url_part = URLPart::kUnknown;
      return c;
    }
    c = a;
    c.js_ctx = b.js_ctx;
    if (c == b) {
      c.js_ctx = html::JSCtx::kUnknown;
      return c;
    }
    // A nudged context may join an unnudged one: "<p title={{if .C}}{{.}}{{end}}".
    Context na = html::Nudge(a);
    Context nb = html::Nudge(b);
    if (!(na == a && nb == b)) {
      Context e = Join(na, nb, node, name);
      if (e.state != State::kError) return e;
    }
    return ErrorContext(fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", name,
                                    html::ToString(a), html::ToString(b)),
                        &node);
  }

  Context JoinRange(Context c0, const RangeContext& rc) {
    // Breaks and continues go back to the start of the loop, or out of it.
    for (const auto& [c, n] : rc.breaks) {
      c0 = Join(c0, c, *n, "range");
      if (c0.state == State::kError) return Prefixed(c0, *n, "at range loop break: ");
    }
    for (const auto& [c, n] : rc.continues) {
      c0 = Join(c0, c, *n, "range");
      if (c0.state == State::kError) return Prefixed(c0, *n, "at range loop continue: ");
    }
    return c0;
  }

  Context Prefixed(const Context& c, const Node& at, std::string_view prefix) {
    Context out = c;
    out.err = std::make_shared<html::EscapeError>(*c.err);
    out.err->line = LineOf(at);
    out.err->description = std::string(prefix) + out.err->description;
    return out;
  }

  Context EscapeBranch(const Context& c, BranchNode& n, std::string_view name) {
    // Branches count towards the depth as template calls do: both nest the walk.
    if (++run_.depth > kMaxTemplateDepth) {
      --run_.depth;
      return ErrorContext(fmt::format("exceeded maximum template depth ({})", kMaxTemplateDepth),
                          &n);
    }
    Context out = EscapeBranchBody(c, n, name);
    --run_.depth;
    return out;
  }

  Context EscapeBranchBody(const Context& c, BranchNode& n, std::string_view name) {
    Context c0;
    if (name == "range") {
      RangeContext rc{.outer = range_};
      range_ = &rc;
      c0 = EscapeList(c, n.list.get());
      if (c0.state != State::kError) c0 = JoinRange(c0, rc);
      range_ = rc.outer;
      if (c0.state == State::kError) return c0;
      // The body may run again after itself: a second pass must end where the first did.
      RangeContext again{.outer = range_};
      range_ = &again;
      Escaper child(run_, this);
      Context c1 = child.EscapeList(c0, n.list.get());
      c0 = Join(c0, c1, n, name);
      if (c0.state == State::kError) {
        range_ = again.outer;
        return Prefixed(c0, n, "on range loop re-entry: ");
      }
      c0 = JoinRange(c0, again);
      range_ = again.outer;
      if (c0.state == State::kError) return c0;
    } else {
      c0 = EscapeList(c, n.list.get());
    }
    Context c1 = EscapeList(c, n.else_list.get());
    return Join(c0, c1, n, name);
  }

  Context EscapeText(Context c, TextNode& n) {
    const std::string& s = n.text;
    // Long texts cost in proportion, so that walking one again and again is bounded too.
    run_.steps += s.size() / 64;
    std::string b;
    std::size_t written = 0;
    std::size_t i = 0;
    while (i != s.size()) {
      auto [c1, nread] = html::AfterText(c, std::string_view(s).substr(i));
      std::size_t i1 = i + nread;
      if (c.state == State::kText || c.state == State::kRCDATA) {
        std::size_t end = i1;
        if (c1.state != c.state) {
          for (std::size_t j = end; j > i; --j) {
            if (s[j - 1] == '<') {
              end = j - 1;
              break;
            }
          }
        }
        // A "<" that starts no tag is written as "&lt;".
        for (std::size_t j = i; j < end; ++j) {
          if (s[j] == '<' && !StartsWithDoctype(std::string_view(s).substr(j))) {
            b += s.substr(written, j - written);
            b += "&lt;";
            written = j + 1;
          }
        }
      } else if (html::IsComment(c.state) && c.delim == Delim::kNone) {
        // Comments are dropped; a JS block comment becomes the white space it stood for.
        if (c.state == State::kJSBlockCmt) {
          std::string_view body = std::string_view(s).substr(written, i1 - written);
          bool newline = body.find_first_of("\n\r") != std::string_view::npos ||
                         body.find("\xE2\x80\xA8") != std::string_view::npos ||
                         body.find("\xE2\x80\xA9") != std::string_view::npos;
          b += newline ? '\n' : ' ';
        } else if (c.state == State::kCSSBlockCmt) {
          b += ' ';
        }
        written = i1;
      }
      if (c.state != c1.state && html::IsComment(c1.state) && c1.delim == Delim::kNone) {
        // Keep what stood before the comment's opening.
        std::size_t cs = i1 - 2;
        if (c1.state == State::kHTMLCmt || c1.state == State::kJSHTMLOpenCmt) {
          cs -= 2;
        } else if (c1.state == State::kJSHTMLCloseCmt) {
          cs -= 1;
        }
        b += s.substr(written, cs - written);
        written = i1;
      }
      if (html::IsInScriptLiteral(c.state)) {
        std::string escaped = EscapeSpecialScriptTags(std::string_view(s).substr(i, i1 - i));
        if (escaped != std::string_view(s).substr(i, i1 - i)) {
          b += s.substr(written, i - written);
          b += escaped;
          written = i1;
        }
      }
      if (i == i1 && c.state == c1.state) {
        return ErrorContext("internal error: no progress escaping text", &n);
      }
      c = c1;
      i = i1;
    }
    if (written != 0 && c.state != State::kError) {
      if (!html::IsComment(c.state) || c.delim != Delim::kNone) b += s.substr(written);
      text_edits_[&n] = std::move(b);
    }
    return c;
  }

  static bool StartsWithDoctype(std::string_view s) {
    constexpr std::string_view kDoctype = "<!DOCTYPE";
    if (s.size() < kDoctype.size()) return false;
    for (std::size_t i = 0; i < kDoctype.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(s[i])) != kDoctype[i]) return false;
    }
    return true;
  }

  // "<script", "</script" and "<!--" inside a JS string or regular
  // expression have their "<" written as "\x3C", so they end nothing.
  static std::string EscapeSpecialScriptTags(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '<') {
        std::string rest;
        for (char ch : s.substr(i + 1, 7))
          rest += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (rest.starts_with("script") || rest.starts_with("/script") || rest.starts_with("!--")) {
          out += "\\x3C";
          continue;
        }
      }
      out += s[i];
    }
    return out;
  }

  EscapeRun& run_;
  Escaper* parent_;
  RangeContext* range_ = nullptr;
  std::map<std::string, Context, std::less<>> output_;
  std::map<std::string, std::unique_ptr<ListNode>, std::less<>> derived_;
  std::set<std::string, std::less<>> called_;
  std::map<ActionNode*, std::vector<std::string>> action_edits_;
  std::map<TextNode*, std::string> text_edits_;
  std::map<TemplateNode*, std::string> template_edits_;
};

std::string ErrorText(const html::EscapeError& e, const std::string& name, std::string_view text) {
  if (e.node != nullptr)
    return fmt::format("html/template:{}:{}: {}", name, Position(text, e.node->pos), e.description);
  if (e.line != 0) return fmt::format("html/template:{}:{}: {}", name, e.line, e.description);
  return fmt::format("html/template:{}: {}", name, e.description);
}

}  // namespace

Result<Template> ParseHTML(std::string name, std::string_view text, FuncMap funcs) {
  auto t = Template::Parse(name, text, std::move(funcs));
  if (!t) return t;
  EscapeRun run{t->trees(), t->text()};
  Escaper escaper(run, nullptr);
  auto [c, tree_name] = escaper.EscapeTree(Context{}, nullptr, name, 0);
  if (c.state == State::kError)
    return platform::Fail(Error::New(ErrorText(*c.err, name, t->text())));
  if (c.state != State::kText) {
    return platform::Fail(Error::New(
        fmt::format("html/template:{}: ends in a non-text context: {}", name, html::ToString(c))));
  }
  escaper.Commit(t->trees());
  html::AddEscapers(*t);
  return t;
}

}  // namespace platform::tmpl
