#pragma once

// URLs and authorities as the proxy and the download client read them: one
// grammar for "host:port", for absolute-form request targets and for the
// URLs the pages hand to the client.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko::net {

// Splits "host:port", "[v6]:port" or "host" (then `default_port`); the host
// keeps its letter case and loses the brackets. False when the host is empty
// or holds a byte no host name may hold, when a bracketed host is not an IPv6
// address, or when the port is not a number in 1..65535 (an empty port
// included).
bool splitAuthority(std::string_view authority, uint16_t default_port, std::string* host,
                    uint16_t* port);

// Absolute-form request target "http://host[:port]/path?q" (or https), as a
// proxy receives it. False for any other form, and for one with user
// information. The fragment is dropped.
struct AbsoluteTarget {
  bool tls = false;
  std::string host;
  uint16_t port = 80;
  std::string origin_form;  // "/path?q", "/" when empty
};
bool parseAbsoluteTarget(std::string_view target, AbsoluteTarget* out);

// The parts of an http or https URL a client needs.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case, without brackets for IPv6 literals
  uint16_t port = 80;
  std::string target;  // path and query, "/" when the URL has no path; never a fragment
  bool operator==(const Url&) const = default;
};

// Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
// The scheme must be http or https (any letter case); the port defaults to the
// scheme's (80, 443). User name and password are dropped; the fragment is not
// sent to a server and is dropped too. Bytes that may not appear raw in a
// request line are percent-encoded, as a browser sends them.
Result<Url> parseUrl(std::string_view text);

// The URL a Location header value names, seen from `base`: absolute,
// scheme-relative ("//host/x"), absolute-path ("/x") or relative ("x", "../x").
Result<Url> resolveUrl(const Url& base, std::string_view location);

// "host[:port]" as a Host header field carries it: IPv6 literals in brackets,
// the port only when it is not the scheme's.
std::string hostField(const Url& url);

// "scheme://host[:port]/target", the port as in hostField.
std::string urlToString(const Url& url);

}  // namespace veltrisko::net
