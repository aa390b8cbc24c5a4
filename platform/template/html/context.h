// The HTML contexts that the HTML-safe template engine tracks, and how
// literal template text moves from one to the next.
//
// A Context says where output lands: in text, inside a tag, in an attribute
// value (and how it is quoted, and whether it is a URL, a style or a script),
// inside a script or style element, in a JS string, regular expression or
// comment, in a CSS string or url(...), or in an HTML comment. AfterText
// advances a context over a piece of literal text, as a browser's tokenizer
// would. A malformed piece (an attribute name holding a quote, a "/" that
// could start either a division or a regular expression) gives the error
// state with a description. Pure functions of their input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform::tmpl {

struct Node;

namespace html {

enum class State {
  kText,
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHTMLCmt,
  kRCDATA,
  kAttr,
  kURL,
  kSrcset,
  kJS,
  kJSDqStr,
  kJSSqStr,
  kJSBqStr,
  kJSRegexp,
  kJSBlockCmt,
  kJSLineCmt,
  kJSHTMLOpenCmt,
  kJSHTMLCloseCmt,
  kCSS,
  kCSSDqStr,
  kCSSSqStr,
  kCSSDqURL,
  kCSSSqURL,
  kCSSURL,
  kCSSBlockCmt,
  kCSSLineCmt,
  kError,
  kDead,  // after {{break}} or {{continue}}: nothing that follows runs
};

enum class Delim { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
enum class URLPart { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JSCtx { kRegexp, kDivOp, kUnknown };
enum class Attr { kNone, kScript, kScriptType, kStyle, kURL, kSrcset };
enum class Element { kNone, kScript, kStyle, kTextarea, kTitle };

// What went wrong, and where when known (a node of the tree, or a line).
struct EscapeError {
  std::string description;
  const Node* node = nullptr;
  int line = 0;
};

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart url_part = URLPart::kNone;
  JSCtx js_ctx = JSCtx::kRegexp;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  std::shared_ptr<EscapeError> err;  // set in the error state

  bool operator==(const Context& o) const {
    return state == o.state && delim == o.delim && url_part == o.url_part && js_ctx == o.js_ctx &&
           attr == o.attr && element == o.element && err == o.err;
  }
};

Context ErrorContext(std::string description, const Node* node = nullptr, int line = 0);

// "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}".
std::string ToString(const Context& c);
std::string StateName(State s);

// The name of the copy of template `name` escaped for context c; the name
// itself for the text context.
std::string Mangle(const Context& c, const std::string& name);

// The context for an action at c: a tag or an attribute awaiting its value
// is resolved to where the action's output will stand.
Context Nudge(Context c);

bool IsComment(State s);
bool IsInScriptLiteral(State s);

// The context after a prefix of s and the prefix's length; the caller goes
// on from there with the rest.
std::pair<Context, std::size_t> AfterText(const Context& c, std::string_view s);

// The kind of value an attribute of that (lower-case) name holds. Values of
// HTML and unsafe attributes are escaped as plain ones; the three differ in
// that only a plain attribute's name may come from a value.
enum class ContentType { kPlain, kCSS, kJS, kURL, kSrcset, kHTML, kUnsafe };
ContentType AttrType(std::string_view name);

// Decodes CSS escapes ("\\3c " and the like) in s.
std::string DecodeCSS(std::string_view s);

}  // namespace html
}  // namespace platform::tmpl
