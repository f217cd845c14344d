#pragma once

// The small HTTP/1.1 client behind my_download, my_runUpdate and the page's
// request objects.
//
// One transfer per call, on a connection of its own that is closed at the end.
// "http" URLs go over plain TCP, "https" URLs over TLS with the server's
// certificate and host name verified; the port written in the URL is used.
// 301, 302 and 303 answers are followed (at most `max_redirects` times); every
// other final answer ends the transfer with its status and body. Bodies come by
// Content-Length, chunked transfer coding, or up to the server's close, and
// are held in memory up to `max_body_bytes`.
//
// Blocking; callable from any thread. Calls share nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace veltrisko::bridge {

// The parts of an http or https URL the client needs.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 80;
  std::string target;  // path and query, "/" when the URL has no path; never a fragment
  bool operator==(const Url&) const = default;
};

// Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
// The scheme must be http or https (any letter case); the port defaults to the
// scheme's (80, 443). User name and password are dropped; the fragment is not
// sent to a server and is dropped too.
Result<Url> parseUrl(std::string_view text);

// The URL a Location header value names, seen from `base`: absolute,
// scheme-relative ("//host/x"), absolute-path ("/x") or relative ("x", "../x").
Result<Url> resolveUrl(const Url& base, std::string_view location);

// "http://host[:port]/target", with the port only when it is not the scheme's.
std::string urlToString(const Url& url);

struct HttpHeader {
  std::string name;
  std::string value;
};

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
  std::vector<HttpHeader> headers;  // as received, in order
  std::string body;                 // exactly the body bytes, chunk framing removed
  std::string url;                  // the URL that gave the final answer

  // The first header of that name (ASCII letter case ignored), or null.
  const std::string* header(std::string_view name) const;
};

struct HttpClientOptions {
  // Limit for each connect, each send and each receive (TLS handshake included).
  std::chrono::milliseconds timeout{10000};
  int max_redirects = 10;
  size_t max_body_bytes = size_t{256} << 20;
  // Certificate authorities trusted for https, in one PEM file; empty means the
  // system's trust store.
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
