// How one operation travels over HTTP.
//
// An HTTPEndpoint names the verb, the URI template with labels
// ("/contents/{contentId}/reviews?nextToken={nextToken}"), which input
// members fill the labels, the headers and the query, and where the response
// status comes from. Its operations read and write records through their
// record description (pelvarmodel/record.h): `data` is an AnyValue, a record
// or a reference to one; a null reference counts as absent.
//
//   auto ep = std::make_shared<const HTTPEndpoint>(HTTPEndpoint{
//       .RequestVerb = "GET",
//       .StaticResponseCode = 200,
//       .LabelMembers = {{.Label = "contentId", .Member = "ContentId"}},
//       .URI = "/contents/{contentId}",
//   });
//
// An endpoint is not changed after it is built, except that Matcher() builds
// its request matcher once, on first use, safely under concurrent callers.
// The free functions at the end take an endpoint that may be absent (null)
// and give an absent endpoint's results.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pelvarmodel/operation/request_matcher.h"
#include "pelvarmodel/record.h"
#include "platform/error.h"

namespace pelvarmodel::operation {

// Header and query collections: a name and its values.
using Header = std::map<std::string, std::vector<std::string>>;
using Values = std::map<std::string, std::vector<std::string>>;

struct HeaderMember {
  std::string Header;
  std::string Member;
};

struct LabelMember {
  std::string Label;  // without braces
  std::string Member;
};

namespace detail {
// The lazily built matcher. Copying an endpoint gives the copy a cache of its
// own, since the copy may get another template.
class MatcherCache {
 public:
  MatcherCache() = default;
  MatcherCache(const MatcherCache&) : MatcherCache() {}
  MatcherCache& operator=(const MatcherCache&) { return *this; }
  const RequestMatcher& Get(std::string_view verb, std::string_view uri) const;

 private:
  mutable std::once_flag once_;
  mutable std::unique_ptr<RequestMatcher> matcher_;
};
}  // namespace detail

struct HTTPEndpoint {
  std::string RequestAllHeadersMember;
  std::string ResponseAllHeadersMember;
  std::vector<HeaderMember> RequestHeaderMembers;
  std::vector<HeaderMember> ResponseHeaderMembers;
  std::string RequestPayloadMember;   // for callers; read by nothing here
  std::string ResponsePayloadMember;  // likewise
  std::string RequestQueryStringMember;
  std::string RequestVerb;  // empty means "POST"
  std::string ResponseCodeMember;
  std::int64_t StaticResponseCode = 0;
  std::vector<LabelMember> LabelMembers;
  std::string URI;
  detail::MatcherCache requestMatcher;

  std::string Verb() const;
  const std::string& RawPath() const { return URI; }
  // The request matcher, built on first use; nullptr when URI is empty.
  const RequestMatcher* Matcher() const;
  // The request path for data below root: labels filled from their members
  // (path-encoded), the query built from the query template.
  platform::Result<std::string> Path(std::string_view root, const AnyValue& data) const;
  // The response status: the static code, else the status member (clamped
  // and checked), else 200. An error comes with 500.
  struct Status {
    std::int64_t code;
    platform::Error error;
  };
  Status ResponseCode(const AnyValue& data) const;

  platform::Error StructToRequestHeaders(Header& headers, const AnyValue& data) const;
  platform::Error StructToResponseHeaders(Header& headers, const AnyValue& data) const;
  // These write the record: data must be a non-const reference.
  platform::Error RequestHeadersToStruct(const Header& headers, const AnyValue& data) const;
  platform::Error ResponseHeadersToStruct(const Header& headers, const AnyValue& data) const;
  platform::Error RequestQueryStringToStruct(const Values& values, const AnyValue& data) const;
};

// Forms for an endpoint that may be absent.
std::string Verb(const HTTPEndpoint* e);
std::string RawPath(const HTTPEndpoint* e);
const RequestMatcher* Matcher(const HTTPEndpoint* e);
platform::Result<std::string> Path(const HTTPEndpoint* e, std::string_view root,
                                   const AnyValue& data);
HTTPEndpoint::Status ResponseCode(const HTTPEndpoint* e, const AnyValue& data);
platform::Error StructToRequestHeaders(const HTTPEndpoint* e, Header& headers, const AnyValue& data);
platform::Error StructToResponseHeaders(const HTTPEndpoint* e, Header& headers, const AnyValue& data);
platform::Error RequestHeadersToStruct(const HTTPEndpoint* e, const Header& headers,
                                       const AnyValue& data);
platform::Error ResponseHeadersToStruct(const HTTPEndpoint* e, const Header& headers,
                                        const AnyValue& data);
platform::Error RequestQueryStringToStruct(const HTTPEndpoint* e, const Values& values,
                                           const AnyValue& data);

// The canonical form of a header name ("x-token" -> "X-Token"); a name with
// a character not allowed in header names is returned as written.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace pelvarmodel::operation
