#pragma once

// How a message body is delimited is decided here; net/http_body.h takes the
// body out of the bytes by that framing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/header_block.h"

namespace veltrisko::net {

// Parsing of HTTP/1.x message heads, for the proxy's requests and responses
// and the download client's answers. Pure functions over bytes: no I/O, no
// allocation beyond the parsed result.

// Request lines run as long as the head limit: real pages' tracker URLs reach
// several kilobytes, and browsers send URLs far longer.
struct HttpLimits {
  size_t max_request_line = 64 * 1024;  // request or status line, CR LF included
  size_t max_header_block = 64 * 1024;  // header fields and the empty line
};

// How a message body is delimited.
enum class BodyFraming {
  kNone,        // no body
  kLength,      // Content-Length bytes
  kChunked,     // chunked transfer coding
  kUntilClose,  // response body that ends when the server closes
};

enum class HeadStatus {
  kIncomplete,  // more bytes needed (and the limits are not yet exceeded)
  kComplete,
  kBad,           // 400: malformed line, bad field, conflicting framing
  kLineTooLong,   // 414 for requests (request line over the limit)
  kHeadTooLarge,  // 431 for requests (header block over the limit)
};

struct RequestHead {
  std::string request_line;  // as received, CR LF included
  std::string header_block;  // as received, up to and including the empty line
  std::string_view method() const { return std::string_view(request_line).substr(0, method_len); }
  std::string_view target() const {
    return std::string_view(request_line).substr(target_pos, target_len);
  }
  int version_minor = 1;  // HTTP/1.<minor>
  size_t method_len = 0, target_pos = 0, target_len = 0;
  HeaderBlock headers;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;
  bool expect_continue = false;
  bool connection_close = false;  // Connection: close, or HTTP/1.0 without keep-alive
  bool upgrade = false;           // Upgrade with Connection: upgrade
};

struct ResponseHead {
  std::string status_line;  // as received, CR LF included
  std::string header_block;
  // The reason phrase: the status line after the code, without CR LF.
  std::string_view reason() const;
  int status = 0;
  int version_minor = 1;
  HeaderBlock headers;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;
  bool connection_close = false;
};

// A token as HTTP defines it (methods, field names): one or more letters,
// digits or any of !#$%&'*+-.^_`|~.
bool isToken(std::string_view s);
// A field value that cannot end its line early: no CR, LF or NUL.
bool isFieldValue(std::string_view s);

// Whether bytes begin an HTTP/1 request: a method of capital letters (at most
// 20) and a space; HTTP/2's connection preface ("PRI * HTTP/2.0") does not.
// kUnknown while every byte so far could begin one.
enum class RequestStart { kYes, kNo, kUnknown };
RequestStart startsRequest(std::string_view data);

struct HeadParse {
  HeadStatus status = HeadStatus::kIncomplete;
  size_t consumed = 0;  // bytes of the head (leading empty lines included) when complete
};

// Parses a request head at the start of `data`. Empty lines before the
// request line are skipped. Folded header lines, whitespace before a colon,
// bytes that are not allowed in a field name, Transfer-Encoding together with
// Content-Length, differing Content-Length values and any transfer coding
// other than a final "chunked" are refused as kBad.
HeadParse parseRequestHead(std::string_view data, const HttpLimits& limits, RequestHead* out);

// Parses a response head. `request_method` decides whether a body follows
// (HEAD, and 2xx to CONNECT, have none).
HeadParse parseResponseHead(std::string_view data, const HttpLimits& limits,
                            std::string_view request_method, ResponseHead* out);

}  // namespace veltrisko::net
