#include "previews/httpserver/answer.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>

namespace previews::http {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

std::string refusalText(int status) { return fmt::format("{} {}\n", status, reasonPhrase(status)); }

bool noBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }


std::string responseHead(const httplib::Request& req, const httplib::Response& res, Body kind,
                         std::uint64_t length, bool close, std::chrono::seconds keepAlive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reasonPhrase(res.status));
  for (const auto& [name, value] : res.headers) {
    if (::strcasecmp(name.c_str(), "Content-Length") == 0 ||
        ::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      continue;
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  // A 304 announces no length: the client keeps the one of its copy.
  if (!noBodyStatus(res.status)) {
    if (req.method == "HEAD" && res.has_header("Content-Length")) {
      head += fmt::format("Content-Length: {}\r\n", res.get_header_value("Content-Length"));
    } else if (kind == Body::kChunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (kind != Body::kUntilClose) {
      head += fmt::format("Content-Length: {}\r\n", length);
    }
  }
  if (!res.has_header("Connection")) {
    if (close) {
      head += "Connection: close\r\n";
    } else {
      if (req.version == "HTTP/1.0") head += "Connection: keep-alive\r\n";
      head += fmt::format("Keep-Alive: timeout={}\r\n", keepAlive.count());
    }
  }
  head += "\r\n";
  return head;
}



void prepareAnswer(Answer& a, const httplib::Request& req, httplib::Response&& res, bool close,
                   std::chrono::seconds keepAlive) {
  const bool headOnly = req.method == "HEAD" || noBodyStatus(res.status);
  Body kind = Body::kText;
  std::uint64_t length = res.body.size();
  if (res.content_provider_) {
    if (res.content_length_ > 0) {
      kind = Body::kLength;
      length = res.content_length_;
    } else {
      kind = res.is_chunked_content_provider_ && req.version == "HTTP/1.1" ? Body::kChunked
                                                                           : Body::kUntilClose;
    }
  }
  if (kind == Body::kUntilClose && !headOnly) close = true;
  if (::strcasecmp(res.get_header_value("Connection").c_str(), "close") == 0) close = true;
  a.active = true;
  a.endsRequest = true;
  a.close = close;
  a.out = responseHead(req, res, kind, length, close, keepAlive);
  a.sent = 0;
  if (!headOnly && kind == Body::kText) a.out += res.body;
  std::string().swap(res.body);
  a.kind = kind;
  a.length = length;
  a.offset = 0;
  a.providing = !headOnly && kind != Body::kText;
  a.res = std::move(res);
  res.content_provider_resource_releaser_ = nullptr;
}

void prepareInterim(Answer& a, std::string_view text) {
  a.active = true;
  a.endsRequest = false;
  a.close = false;
  a.out.assign(text);
  a.sent = 0;
  a.providing = false;
}

bool pullPiece(Answer& a) {
  bool ok = true;
  bool done = false;
  const std::uint64_t before = a.offset;
  httplib::DataSink sink;
  sink.write = [&](const char* d, std::size_t n) {
    if (!ok || n == 0) return ok;
    if (a.kind == Body::kLength && n > a.length - a.offset) return ok = false;
    if (a.kind == Body::kChunked) {
      a.out += fmt::format("{:x}\r\n", n);
      a.out.append(d, n);
      a.out += "\r\n";
    } else {
      a.out.append(d, n);
    }
    a.offset += n;
    return true;
  };
  sink.is_writable = [&] { return ok; };
  sink.done = [&] {
    if (done) return;
    done = true;
    if (a.kind == Body::kChunked) a.out += "0\r\n\r\n";
  };
  if (a.kind == Body::kLength) {
    const std::uint64_t want = std::min<std::uint64_t>(a.length - a.offset, kBodyPiece);
    if (!a.res.content_provider_(a.offset, want, sink) || !ok || a.offset == before) return false;
    a.providing = a.offset < a.length;
    return true;
  }
  if (!a.res.content_provider_(a.offset, 0, sink) || !ok) return false;
  a.providing = !done;
  return true;
}

}  // namespace previews::http
