// The executor: walks a template's trees over a data value and writes the output.
#include <fmt/format.h>

#include <optional>

#include "platform/gofmt/gofmt.h"
#include "platform/template/exec.h"
#include "platform/template/template.h"
#include "platform/template/funcs.h"

namespace platform::tmpl {
namespace {

// The executor unwinds with this on its first error, from however deep.
struct ExecFailure {
  Error error;
};

enum class Flow { kNormal, kBreak, kContinue };

// IsHexInt is true for a hex integer literal such as "0x1E", which is longer than two characters,
// starts with 0x or 0X and has no p or P binary exponent. "0x1p4" is false. IdealConstant uses
// this so that the hex digit E is not mistaken for a float exponent.
bool IsHexInt(std::string_view s) {
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
         s.find_first_of("pP") == std::string_view::npos;
}

// Executor runs one execution and is used once. It holds references into the Template and its
// function map, so it must not outlive them. Errors are thrown as ExecFailure from any depth and
// caught only in Run.
class Executor {
 public:
  // parse_name_ stays the top template's name for the "template: X:pos" prefix, while name_
  // changes as one template invokes another.
  Executor(const Template& t, const FuncMap& funcs)
      : parse_name_(t.name()), text_(t.text()), trees_(t.trees()), funcs_(funcs), name_(t.name()) {}

  Result<std::string> Run(const Value& data) {
    try {
      // Nil data is replaced by Value::Missing(), so EvalField passes field lookups on it through
      // instead of failing with "nil pointer evaluating".
      const Value dot = data.is_nil() ? Value::Missing() : data;
      // Each run starts with one variable, "$", bound to the data.
      vars_ = {{"$", dot}};
      auto it = trees_.find(name_);
      // Without a node, the message reads "template: name: "name" is an incomplete or empty
      // template".
      if (it == trees_.end())
        Fail(nullptr, fmt::format("{} is an incomplete or empty template", gofmt::Quote(name_)));
      Walk(dot, *it->second);
      return std::move(out_);
    } catch (ExecFailure& f) {
      return platform::Fail(f.error);
    }
  }

 private:
  // Fail never returns: it throws. With a node, the message carries the parse name, the node's
  // position in text_, the running template's name and the node's text. Without a node, it carries
  // only the template name. A non-empty cause is wrapped so that it stays visible under the new
  // message.
  [[noreturn]] void Fail(const Node* at, std::string_view message, const Error& cause = Error()) {
    std::string text;
    if (at != nullptr) {
      text = fmt::format("template: {}:{}: executing {} at <{}>: {}", parse_name_,
                         Position(text_, at->pos), gofmt::Quote(name_), NodeString(*at), message);
    } else {
      text = fmt::format("template: {}: {}", name_, message);
    }
    throw ExecFailure{cause.empty() ? Error::New(std::move(text))
                                    : Error::Wrapped(std::move(text), cause)};
  }

  // Step runs once for every walked node and every command, so even a bare {{range 100000000}}
  // with an empty body hits kMaxSteps and fails instead of running on.
  void Step(const Node& n) {
    if (++steps_ > kMaxSteps)
      Fail(&n, fmt::format("execution exceeds the limit of {} steps", kMaxSteps));
  }

  // The size is checked before appending, so out_ never grows past kMaxOutputBytes and no part of
  // an oversized piece is written.
  void Write(const Node& n, std::string_view s) {
    if (out_.size() + s.size() > kMaxOutputBytes) {
      Fail(&n, fmt::format("output exceeds the limit of {} bytes", kMaxOutputBytes));
    }
    out_ += s;
  }

  // Counts one level of nesting: a template call or a branch body.
  struct Nest {
    // The constructor counts one level and fails past kMaxTemplateDepth, so that recursive
    // template calls and deep nesting end with an error. The destructor gives the level back when
    // the scope ends, including when an ExecFailure unwinds through a fully built Nest.
    Nest(Executor& e, const Node& n) : e_(e) {
      if (++e_.depth_ > kMaxTemplateDepth) {
        e_.Fail(&n, fmt::format("exceeded maximum template depth ({})", kMaxTemplateDepth));
      }
    }
    ~Nest() { --e_.depth_; }
    Executor& e_;
  };

  // Walk returns kBreak or kContinue so that a {{break}} or {{continue}} nested in lists and
  // if/with bodies climbs up to the enclosing WalkRange.
  Flow Walk(const Value& dot, const Node& node) {
    Step(node);
    switch (node.type) {
      case NodeType::kText:
        Write(node, static_cast<const TextNode&>(node).text);
        return Flow::kNormal;
      case NodeType::kAction: {
        const auto& a = static_cast<const ActionNode&>(node);
        Value v = EvalPipeline(dot, *a.pipe);
        // An action that declares or assigns variables, as {{$x := .A}}, prints nothing.
        // EvalPipeline has already bound the value.
        if (a.pipe->decl.empty()) PrintValue(a, v);
        return Flow::kNormal;
      }
      case NodeType::kList:
        // Stops at the first break or continue and passes it up, so the rest of the list is
        // skipped.
        for (const auto& n : static_cast<const ListNode&>(node).nodes) {
          if (Flow f = Walk(dot, *n); f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode&>(node));
      case NodeType::kTemplate:
        WalkTemplate(dot, static_cast<const TemplateNode&>(node));
        return Flow::kNormal;
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      default:
        Fail(&node, "unknown node: " + NodeString(node));
    }
  }

  // A nil result prints "<no value>" rather than "<nil>". A function value cannot be printed and
  // ends the execution.
  void PrintValue(const Node& n, const Value& v) {
    if (v.is_nil()) {
      Write(n, "<no value>");
      return;
    }
    if (v.kind() == Value::Kind::kFunc) {
      Fail(&n, fmt::format("can't print {} of type {}", NodeString(n), v.TypeName()));
    }
    Write(n, FormatValue(v));
  }

  // "with" rebinds dot to the pipeline value in its body, while "if" keeps the outer dot.
  // Variables declared in the condition or the body are dropped by truncating vars_ back to mark.
  Flow WalkIfOrWith(const Value& dot, const BranchNode& b) {
    Nest nest(*this, b);
    std::size_t mark = vars_.size();
    Value v = EvalPipeline(dot, *b.pipe);
    Flow f = Flow::kNormal;
    if (IsTrue(v)) {
      f = Walk(b.type == NodeType::kWith ? v : dot, *b.list);
    } else if (b.else_list) {
      f = Walk(dot, *b.else_list);
    }
    vars_.resize(mark);
    // The body's flow is returned, so a {{break}} inside an if within a range still ends the loop.
    return f;
  }

  Flow WalkRange(const Value& dot, const BranchNode& b) {
    Nest nest(*this, b);
    std::size_t mark = vars_.size();
    Value v = EvalPipeline(dot, *b.pipe);
    // body_mark is taken after the pipeline has pushed its declared variables. For {{range $i, $e
    // := .L}}, $i sits at body_mark-2 and $e at body_mark-1, and each pass overwrites them in
    // place.
    std::size_t body_mark = vars_.size();
    bool any = false;
    // One pass of the body; false when a {{break}} ends the loop.
    auto one = [&](const Value& index, const Value& elem) {
      any = true;
      const auto& decl = b.pipe->decl;
      if (!decl.empty()) {
        // With "=" instead of ":=", the loop assigns to existing outer variables through SetVar.
        // With one variable, that variable gets the element, not the index.
        if (b.pipe->is_assign) {
          if (decl.size() > 1) {
            SetVar(decl[0], index);
            SetVar(decl[1], elem);
          } else {
            SetVar(decl[0], elem);
          }
        } else {
          vars_[body_mark - 1].second = elem;
          if (decl.size() > 1) vars_[body_mark - 2].second = index;
        }
      }
      Flow f = Walk(elem, *b.list);
      // Variables declared inside the body are dropped after every pass, so each pass starts with
      // the same scope.
      vars_.resize(body_mark);
      // kContinue ends only this pass, so only kBreak stops the iteration.
      return f != Flow::kBreak;
    };
    switch (v.kind()) {
      case Value::Kind::kList: {
        const auto& l = v.as_list();
        for (std::size_t i = 0; i < l.size(); ++i) {
          if (!one(Value(static_cast<std::int64_t>(i)), l[i].AsElement())) break;
        }
        break;
      }
      case Value::Kind::kMap:
        // Maps are visited in key order, and each key is passed as a text index.
        for (const auto& [k, e] : v.as_map()) {
          if (!one(Value(k), e.AsElement())) break;
        }
        break;
      case Value::Kind::kInt:
      // An integer n yields 0 through n-1, with the index and the element equal. {{range 3}} gives
      // 0, 1, 2. Zero or a negative n gives no passes, so the else branch runs.
      case Value::Kind::kUint: {
        if (b.pipe->decl.size() > 1) {
          Fail(at_,
               fmt::format("can't use {} to iterate over more than one variable", FormatValue(v)));
        }
        if (v.kind() == Value::Kind::kInt) {
          for (std::int64_t i = 0; i < v.as_int(); ++i) {
            if (!one(Value(i), Value(i))) break;
          }
        } else {
          for (std::uint64_t i = 0; i < v.as_uint(); ++i) {
            if (!one(Value::Uint(i), Value::Uint(i))) break;
          }
        }
        break;
      }
      // A nil value iterates nothing, so only the else branch, if any, runs.
      case Value::Kind::kNil:
        break;
      default:
        Fail(at_, fmt::format("range can't iterate over {}", FormatValue(v)));
    }
    // The else branch runs only when no pass ran, and its flow is ignored. A range always returns
    // kNormal, so a break never escapes to an outer loop.
    if (!any && b.else_list) Walk(dot, *b.else_list);
    vars_.resize(mark);
    return Flow::kNormal;
  }

  // The callee is looked up before nesting is counted, and its pipeline is evaluated in the
  // caller's scope. The callee then sees only "$" bound to its data. The caller's variables and
  // name are swapped out and restored afterwards, so the messages name the running template.
  void WalkTemplate(const Value& dot, const TemplateNode& t) {
    auto it = trees_.find(t.name);
    if (it == trees_.end()) Fail(&t, fmt::format("template {} not defined", gofmt::Quote(t.name)));
    Nest nest(*this, t);
    // Without a pipeline the template runs with nil data.
    Value data = t.pipe ? EvalPipeline(dot, *t.pipe) : Value::Missing();
    auto saved_vars = std::move(vars_);
    std::string saved_name = std::move(name_);
    vars_ = {{"$", data}};
    name_ = t.name;
    Walk(data, *it->second);
    vars_ = std::move(saved_vars);
    name_ = std::move(saved_name);
  }

  // Each command receives the previous command's result as its final argument. In {{.X | printf
  // "%d"}}, printf gets "%d" and then .X. at_ is set first so that errors without a node of their
  // own point at this pipeline.
  Value EvalPipeline(const Value& dot, const PipeNode& pipe) {
    at_ = &pipe;
    std::optional<Value> value;
    // What a command gives, passed on or kept, is no longer an element.
    for (const auto& cmd : pipe.cmds) value = EvalCommand(dot, *cmd, value).AsElement(false);
    // A pipeline's nil result is no value, as if nothing had been found.
    Value v = value && !value->is_nil() ? *value : Value::Missing();
    // ":=" pushes new variables, which live until the enclosing branch truncates vars_. "="
    // updates the nearest existing one. Every declared name gets the same result value.
    for (const std::string& name : pipe.decl) {
      if (pipe.is_assign) {
        SetVar(name, v);
      } else {
        vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  // The search runs from the back, so the innermost variable of that name is found first and
  // shadowing works.
  void SetVar(const std::string& name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    Fail(at_, "undefined variable: " + name);
  }

  Value VarValue(const Node& at, const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    Fail(&at, "undefined variable: " + name);
  }

  // A constant, dot, a parenthesized pipeline or a bare variable cannot take arguments. This
  // includes a piped value, so {{.X | "a"}} fails here.
  void NotAFunction(const CommandNode& cmd, const std::optional<Value>& final) {
    if (cmd.args.size() > 1 || final) {
      Fail(cmd.args[0].get(), "can't give argument to non-function " + NodeString(*cmd.args[0]));
    }
  }

  // The command's first operand decides how it is evaluated. has_args counts the piped value too,
  // so {{.X | .F}} reports that F has arguments.
  Value EvalCommand(const Value& dot, const CommandNode& cmd, const std::optional<Value>& final) {
    Step(cmd);
    const Node& first = *cmd.args[0];
    bool has_args = cmd.args.size() > 1 || final;
    switch (first.type) {
      case NodeType::kField: {
        const auto& f = static_cast<const FieldNode&>(first);
        at_ = &f;
        return EvalFieldChain(dot, f.idents, 0, has_args);
      }
      case NodeType::kChain:
        return EvalChain(dot, static_cast<const ChainNode&>(first), has_args);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), &cmd, final);
      case NodeType::kPipe: {
        NotAFunction(cmd, final);
        Nest nest(*this, first);
        return EvalPipeline(dot, static_cast<const PipeNode&>(first));
      }
      case NodeType::kVariable: {
        const auto& v = static_cast<const VariableNode&>(first);
        // A bare $x cannot take arguments, but for $x.F the arguments go on to the field lookup,
        // which rejects them with a field-specific message.
        if (v.idents.size() == 1) NotAFunction(cmd, final);
        return EvalVariable(v, has_args);
      }
      default:
        break;
    }
    at_ = &first;
    NotAFunction(cmd, final);
    switch (first.type) {
      case NodeType::kBool:
        return Value(static_cast<const BoolNode&>(first).value);
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        Fail(&first, "nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode&>(first));
      case NodeType::kString:
        return Value(static_cast<const StringNode&>(first).text);
      default:
        Fail(&first, fmt::format("can't evaluate command {}", gofmt::Quote(NodeString(first))));
    }
  }

  // A number is a float only when its text has ".", "e", "E", "p" or "P" and it is neither a hex
  // integer nor a rune literal. "1e3" gives 1000.0, "0x1E" gives the int 30, and 'a' gives an int.
  // A value that fits only an unsigned 64-bit integer fails as overflowing int.
  Value IdealConstant(const NumberNode& n) {
    bool rune = !n.text.empty() && n.text[0] == '\'';
    if (n.is_float && !IsHexInt(n.text) && !rune &&
        n.text.find_first_of(".eEpP") != std::string::npos) {
      return Value(n.float_value);
    }
    if (n.is_int) return Value(n.int_value);
    if (n.is_uint) Fail(&n, n.text + " overflows int");
    return Value();
  }

  Value EvalVariable(const VariableNode& v, bool has_args) {
    at_ = &v;
    // idents[0] is the variable name, such as "$x" in $x.A.B, and the fields start at index 1.
    Value value = VarValue(v, v.idents[0]);
    if (v.idents.size() == 1) return value;
    return EvalFieldChain(value, v.idents, 1, has_args);
  }

  // Errors in the fields point at the operand they are looked up in, the
  // last node evaluated.
  Value EvalChain(const Value& dot, const ChainNode& c, bool has_args) {
    at_ = &c;
    // Only a literal nil operand, as in (nil).F, is rejected here. A parenthesized pipeline that
    // yields nil goes on to EvalField.
    if (c.node->type == NodeType::kNil)
      Fail(&c, "indirection through explicit nil in " + NodeString(c));
    Value v = EvalArg(dot, ParamKind::kAny, *c.node);
    return EvalFieldChain(v, c.fields, 0, has_args);
  }

  // Looks up idents[from..] one after the other, starting at receiver.
  Value EvalFieldChain(Value receiver, const std::vector<std::string>& idents, std::size_t from,
                       bool has_args) {
    // Only the last identifier may carry arguments, so in .A.B x the lookup of A is done as if
    // there were none.
    for (std::size_t i = from; i < idents.size(); ++i) {
      receiver = EvalField(idents[i], has_args && i + 1 == idents.size(), receiver);
    }
    return receiver;
  }

  // A missing receiver passes through, so .A.B on an absent map key A is missing too and prints
  // "<no value>". A plain nil receiver fails. A record without the field fails, while a map
  // without the key gives Missing. Fields and map keys can never take arguments.
  Value EvalField(const std::string& name, bool has_args, const Value& receiver) {
    switch (receiver.kind()) {
      case Value::Kind::kNil:
        if (receiver.is_missing()) return receiver;
        Fail(at_, "nil pointer evaluating interface {}." + name);
      case Value::Kind::kRecord: {
        const Value* field = receiver.FindField(name);
        if (field == nullptr) NoField(name, receiver);
        if (has_args) Fail(at_, name + " has arguments but cannot be invoked as function");
        // A field that holds nil is one of interface type, like an element.
        return field->AsElement(field->is_nil());
      }
      case Value::Kind::kMap: {
        if (has_args) Fail(at_, name + " is not a method but has arguments");
        const auto& m = receiver.as_map();
        auto it = m.find(name);
        return it == m.end() ? Value::Missing() : it->second.AsElement();
      }
      default:
        NoField(name, receiver);
    }
  }

  [[noreturn]] void NoField(const std::string& name, const Value& receiver) {
    // A receiver marked as an element is reported with type "interface {}" instead of its own type
    // name.
    std::string type = receiver.is_element() ? "interface {}" : receiver.TypeName();
    Fail(at_, fmt::format("can't evaluate field {} in type {}", name, type));
  }

  // cmd is null when a function name stands alone as an argument, so the function then gets no
  // arguments. Errors from the call point at the whole command, and lookup errors at the
  // identifier. Functions passed to Parse are searched first, so they override built-ins. They get
  // every argument unchecked, evaluated as kAny, with the piped value last.
  Value EvalFunction(const Value& dot, const IdentifierNode& id, const CommandNode* cmd,
                     const std::optional<Value>& final) {
    std::span<const std::unique_ptr<Node>> args;
    if (cmd != nullptr) args = std::span(cmd->args).subspan(1);
    const Node& at = cmd != nullptr ? static_cast<const Node&>(*cmd) : id;
    at_ = &id;
    auto user = funcs_.find(id.name);
    if (user != funcs_.end()) {
      std::vector<Value> argv;
      for (const auto& a : args) argv.push_back(EvalArg(dot, ParamKind::kAny, *a));
      if (final) argv.push_back(*final);
      return Checked(at, id.name, user->second(argv));
    }
    const Builtin* b = FindBuiltin(id.name);
    if (b == nullptr) Fail(&id, fmt::format("{} is not a defined function", gofmt::Quote(id.name)));
    // num_in counts the piped value as an argument, so {{.X | len}} satisfies a built-in with
    // fixed count one.
    std::size_t num_in = args.size() + (final ? 1 : 0);
    if (b->variadic && num_in < static_cast<std::size_t>(b->fixed)) {
      Fail(&id, fmt::format("wrong number of args for {}: want at least {} got {}", id.name,
                            b->fixed, args.size()));
    }
    if (!b->variadic && num_in != static_cast<std::size_t>(b->fixed)) {
      Fail(&id,
           fmt::format("wrong number of args for {}: want {} got {}", id.name, b->fixed, num_in));
    }
    // and/or evaluate lazily. "or" returns the first true operand and "and" the first false one,
    // or else the last operand, which is the piped value if there is one. {{or .A .B}} with .A
    // empty evaluates and returns .B.
    if (id.name == "and" || id.name == "or") {
      // Stops at the first operand that decides the result.
      Value v;
      for (const auto& a : args) {
        v = EvalArg(dot, ParamKind::kValue, *a);
        if (IsTrue(v) == (id.name == "or")) return v;
      }
      if (final) v = *final;
      return v;
    }
    std::vector<Value> argv;
    // Arguments before position fixed are checked as fixed_kind and later ones as rest_kind. The
    // piped value takes the kind of the position it fills, which is args.size().
    for (std::size_t i = 0; i < args.size(); ++i) {
      argv.push_back(
          EvalArg(dot, static_cast<int>(i) < b->fixed ? b->fixed_kind : b->rest_kind, *args[i]));
    }
    if (final) {
      ParamKind k = static_cast<int>(args.size()) < b->fixed ? b->fixed_kind : b->rest_kind;
      argv.push_back(ValidateType(id, *final, k));
    }
    if (id.name == "call") {
      // call receives the callee's source text only for its "non-function" message.
      return Checked(at, "call", Call(args.empty() ? std::string() : NodeString(*args[0]), argv));
    }
    return Checked(at, id.name, b->fn(argv));
  }

  // argv[0] is the function to call, and the rest are its arguments. Failures come back as a
  // Result, which Checked turns into "error calling call: ...".
  Result<Value> Call(const std::string& callee, std::span<const Value> argv) {
    const Value& fn = argv[0];
    if (fn.is_nil()) return platform::Fail(Error::New("call of nil"));
    if (fn.kind() != Value::Kind::kFunc) {
      return platform::Fail(
          Error::New(fmt::format("non-function {} of type {}", callee, fn.TypeName())));
    }
    return fn.as_func()(argv.subspan(1));
  }

  // An over-limit error keeps its own message unwrapped. Any other error becomes "error calling
  // name: ..." with the original as its cause. A text result over kMaxOutputBytes is rejected
  // before anyone can write it.
  Value Checked(const Node& at, const std::string& name, Result<Value> r) {
    if (!r && r.error().kind() == kOverLimit) Fail(&at, r.error().message());
    if (!r) Fail(&at, fmt::format("error calling {}: {}", name, r.error().message()), r.error());
    if (r->kind() == Value::Kind::kString && r->as_string().size() > kMaxOutputBytes) {
      Fail(&at, fmt::format("result of {} exceeds the limit of {} bytes", name, kMaxOutputBytes));
    }
    return std::move(*r);
  }

  // Only kString parameters are checked, and other kinds pass any value through. A nil value gets
  // its own message.
  Value ValidateType(const Node& at, const Value& v, ParamKind kind) {
    if (kind != ParamKind::kString || v.kind() == Value::Kind::kString) return v;
    if (v.is_nil()) Fail(&at, "invalid value; expected string");
    Fail(&at, "wrong type for value; expected string; got " + v.TypeName());
  }

  Value EvalArg(const Value& dot, ParamKind kind, const Node& n) {
    at_ = &n;
    switch (n.type) {
      case NodeType::kDot:
        return ValidateType(n, dot, kind);
      case NodeType::kNil:
        // A literal nil is accepted for any parameter kind except text.
        if (kind != ParamKind::kString) return Value();
        Fail(&n, "cannot assign nil to " + ParamKindName(kind));
      case NodeType::kField: {
        const auto& f = static_cast<const FieldNode&>(n);
        return ValidateType(n, EvalFieldChain(dot, f.idents, 0, false), kind);
      }
      case NodeType::kVariable:
        return ValidateType(n, EvalVariable(static_cast<const VariableNode&>(n), false), kind);
      case NodeType::kPipe: {
        Nest nest(*this, n);
        return ValidateType(n, EvalPipeline(dot, static_cast<const PipeNode&>(n)), kind);
      }
      case NodeType::kIdentifier:
        return ValidateType(
            n, EvalFunction(dot, static_cast<const IdentifierNode&>(n), nullptr, std::nullopt),
            kind);
      case NodeType::kChain:
        return ValidateType(n, EvalChain(dot, static_cast<const ChainNode&>(n), false), kind);
      default:
        break;
    }
    // A text parameter accepts only a string literal among constants, so a number such as 5 fails
    // with "expected string; found 5".
    if (kind == ParamKind::kString) {
      if (n.type == NodeType::kString) return Value(static_cast<const StringNode&>(n).text);
      Fail(&n, "expected string; found " + NodeString(n));
    }
    switch (n.type) {
      case NodeType::kBool:
        return Value(static_cast<const BoolNode&>(n).value);
      case NodeType::kString:
        return Value(static_cast<const StringNode&>(n).text);
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode&>(n));
      default:
        Fail(&n,
             fmt::format("can't handle {} for arg of type {}", NodeString(n), ParamKindName(kind)));
    }
  }

  // These four members are references into the Template and the caller's function map and are
  // never copied.
  const std::string& parse_name_;
  const std::string& text_;
  const TreeSet& trees_;
  const FuncMap& funcs_;
  std::string name_;  // of the template being run, for messages
  // The variable stack holds the innermost variable at the back. Each branch saves its size and
  // truncates back to it, which ends the scope of the variables declared inside.
  std::vector<std::pair<std::string, Value>> vars_;
  std::string out_;
  int depth_ = 0;
  std::uint64_t steps_ = 0;
  // The node evaluated last, where an error that has no node of its own
  // points.
  const Node* at_ = nullptr;
};

}  // namespace

// A new Executor is built for each call, so concurrent executions share only the const Template
// and the function map.
Result<std::string> ExecuteTemplate(const Template& t, const FuncMap& funcs, const Value& data) {
  return Executor(t, funcs).Run(data);
}

}  // namespace platform::tmpl
