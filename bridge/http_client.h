#pragma once

// The small HTTP/1.1 client behind my_download, my_runUpdate and the page's
// request objects: a blocking client over net/ (its URLs, heads, bodies and
// its verified TLS client).
//
// One transfer per call, on a connection of its own that is closed at the end.
// "http" URLs go over plain TCP, "https" URLs over TLS with the server verified
// as browsers verify it (net/tls_client.h); the port written in the URL is used.
// 301, 302 and 303 answers are followed (at most `max_redirects` times); every
// other final answer ends the transfer with its status and body. Bodies come by
// Content-Length, chunked transfer coding, or up to the server's close, and
// are held in memory up to `max_body_bytes`.
//
// Blocking; callable from any thread. Calls share only the TLS context of their
// trust store.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "net/header_block.h"

namespace veltrisko::bridge {

using HttpHeader = net::HeaderField;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent after Host and User-Agent. A "User-Agent" here replaces the built-in
  // one; "Host", "Content-Length", "Transfer-Encoding" and "Connection" are the
  // client's own and are not taken from here.
  std::vector<HttpHeader> headers;
  std::string body;  // sent with Content-Length when not empty, or for POST and PUT
};

struct HttpResponse {
  int status = -1;  // -1 until a final status line has been read
  std::string reason;
  net::HeaderBlock headers;  // as received, in order
  std::string body;          // exactly the body bytes, chunk framing removed
  std::string url;           // the URL that gave the final answer

  // The first header of that name (ASCII letter case ignored), or null.
  const std::string* header(std::string_view name) const;
};

struct HttpClientOptions {
  // Limit for each connect, each send and each receive (TLS handshake included).
  std::chrono::milliseconds timeout{10000};
  int max_redirects = 10;
  size_t max_body_bytes = size_t{256} << 20;
  // Certificate authorities trusted for https, in one PEM file; empty means the
  // system's trust store. Transfers with the same file share one TLS context
  // (and its resumable sessions).
  std::string ca_file;
};

inline constexpr char kUserAgent[] = "Microsoft-ATL-Native/12.00";

// Carries out the request. Ok when a final answer arrived complete, whatever
// its status. On failure `response` keeps what was learned so far (its status
// may already be set) and the Status says why: kInvalidArgument (URL, method
// or header), kUnavailable (name lookup, connect, send, receive, TLS,
// certificate), kTimeout, kCorrupt (malformed answer, too many redirects),
// kIoError (body larger than the limit).
Status httpFetch(const HttpRequest& request, const HttpClientOptions& options,
                 HttpResponse& response);

}  // namespace veltrisko::bridge
