#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "netfilter/pf_header.h"

namespace veltrisko {

// Parsing of HTTP/1.x message heads and body framing for the proxy. Pure
// functions over bytes: no I/O, no allocation beyond the parsed result.

struct HttpLimits {
  size_t max_request_line = 8 * 1024;   // request or status line, CR LF included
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
  PFHeader headers;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;
  bool expect_continue = false;
  bool connection_close = false;  // Connection: close, or HTTP/1.0 without keep-alive
  bool upgrade = false;           // Upgrade with Connection: upgrade
};

struct ResponseHead {
  std::string status_line;
  std::string header_block;
  int status = 0;
  int version_minor = 1;
  PFHeader headers;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;
  bool connection_close = false;
};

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

// Splits "host:port", "[v6]:port" or "host" (then `default_port`). False when
// the host is empty or the port is not a number in 1..65535.
bool splitAuthority(std::string_view authority, uint16_t default_port, std::string* host,
                    uint16_t* port);

// Absolute-form target "http://host[:port]/path?q" (or https). False for any
// other form.
struct AbsoluteTarget {
  bool tls = false;
  std::string host;
  uint16_t port = 80;
  std::string origin_form;  // "/path?q", "/" when empty
};
bool parseAbsoluteTarget(std::string_view target, AbsoluteTarget* out);

// Incremental decoder of the chunked transfer coding. Feed it the raw bytes
// as they arrive; it reports how many belong to the body (the rest starts the
// next message) and, when asked, appends the decoded data.
class ChunkedDecoder {
 public:
  enum class State { kBody, kDone, kBad };

  // Consumes bytes from `data` up to the end of the chunked body at most.
  // Returns the count consumed; `decoded` (may be null) receives chunk data.
  size_t feed(std::string_view data, std::string* decoded);
  State state() const { return state_; }
  bool done() const { return state_ == State::kDone; }
  bool bad() const { return state_ == State::kBad; }

 private:
  enum class Step { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailerLine, kTrailerLf };
  State state_ = State::kBody;
  Step step_ = Step::kSize;
  uint64_t remaining_ = 0;
  int size_digits_ = 0;
  size_t line_len_ = 0;       // bytes in the current extension or trailer line
  size_t trailer_total_ = 0;  // bytes of all trailer lines
};

// Takes one message's body out of a receive buffer by the message's framing;
// the same for requests and responses.
class BodyReader {
 public:
  void start(BodyFraming framing, uint64_t content_length);
  // Removes the body bytes at the front of `in` and returns them as received;
  // `decoded` (may be null) receives the body data without chunk framing.
  std::string take(std::string& in, std::string* decoded);
  // The body data that `in` holds now, without taking it.
  std::string peek(std::string_view in) const;
  // The whole body has been taken (a body that ends with the close never is).
  bool done() const;
  bool bad() const { return decoder_.bad(); }

 private:
  BodyFraming framing_ = BodyFraming::kNone;
  uint64_t remaining_ = 0;
  ChunkedDecoder decoder_;
};

}  // namespace veltrisko
