/*
 * Parses and builds http and https URLs for two callers. Proxy request targets in absolute form go
 * through parseAbsoluteTarget. Download URLs go through parseUrl, redirect locations through
 * resolveUrl, and output through hostField and urlToString. Parsing always passes through
 * splitUrl, for the scheme and authority, and then splitAuthority, for the host and port. Download
 * targets lose their fragment and get their control, space and non-ASCII bytes percent-encoded.
 * resolveUrl expects base.target to be a path starting with "/", as parseUrl produces.
 */
#include "net/url.h"

#include <asio/ip/address_v6.hpp>
#include <vector>

#include "base/text.h"

namespace veltrisko::net {
namespace {

// "scheme://authority/rest": the scheme (http or https, any case) and the
// authority with its user information, and what follows the authority.
struct UrlParts {
  bool tls = false;
  std::string_view authority;
  std::string_view rest;  // path, query and fragment, each optional
};

bool splitUrl(std::string_view text, UrlParts* out) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, sep);
  if (equalsIgnoreAsciiCase(scheme, "http")) {
    out->tls = false;
  } else if (equalsIgnoreAsciiCase(scheme, "https")) {
    out->tls = true;
  } else {
    return false;
  }
  std::string_view after = text.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  out->authority = after.substr(0, end);
  out->rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  return true;
}

std::string_view withoutFragment(std::string_view s) { return s.substr(0, s.find('#')); }

// A byte allowed in a plain host name: anything above space except DEL and the delimiters listed.
// Bytes of 0x80 and up pass. The colon is rejected separately by splitAuthority.
bool isHostByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  switch (c) {
    case '/':
    case '\\':
    case '?':
    case '#':
    case '@':
    case '[':
    case ']':
      return false;
    default:
      return true;
  }
}

// Whether the bracketed text is IPv6 is left entirely to asio's parser. The view is copied into a
// string for the call.
bool isIpv6Literal(std::string_view text) {
  asio::error_code ec;
  asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

// Encodes only bytes at or below space and from DEL up. For example, a space becomes %20 and byte
// 0xE9 becomes %E9. A "%" is never encoded, so existing escapes are kept, and encoding a result
// again changes nothing.
std::string encodeTarget(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

uint16_t defaultPort(bool tls) { return tls ? 443 : 80; }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Removes "." and ".." segments from an absolute path.
std::string removeDotSegments(std::string_view path) {
  // pos starts at 1 to skip the leading slash. A final "." or ".." leaves a trailing slash:
  // "/a/b/.." gives "/a/". A ".." at the root is dropped: "/../x" gives "/x". Empty segments are
  // kept, so "/a//b" is unchanged.
  std::vector<std::string_view> out;
  size_t pos = 1;
  bool trailing_slash = false;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, next == std::string_view::npos ? path.npos : next - pos);
    trailing_slash = false;
    if (seg == ".") {
      trailing_slash = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else {
      out.push_back(seg);
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  // The result is empty when every segment was removed or the input was empty. For example, "/.."
  // and "" both give "/".
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

}  // namespace

// A bracketed host must parse as IPv6 and may be followed only by ":port", and the brackets are
// dropped. Otherwise the last colon splits off the port, and any other colon fails, so unbracketed
// IPv6 is refused. A port must be 1 to 5 digits, not 0 and at most 65535: "a:080" gives 80, while
// "a:" and "a:0" fail. host and port are written only on success.
bool splitAuthority(std::string_view authority, uint16_t default_port, std::string* host,
                    uint16_t* port) {
  std::string_view h;
  std::string_view p;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    h = authority.substr(1, close - 1);
    if (!isIpv6Literal(h)) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      has_port = true;
      p = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      h = authority.substr(0, colon);
      has_port = true;
      p = authority.substr(colon + 1);
    } else {
      h = authority;
    }
    for (char c : h)
      if (!isHostByte(c) || c == ':') return false;
  }
  if (h.empty()) return false;
  unsigned value = default_port;
  if (has_port) {
    // Allowing at most five digits keeps value at or below 99999, so it cannot overflow before the
    // range check.
    if (p.empty() || p.size() > 5) return false;
    value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + unsigned(c - '0');
    }
  }
  if (value == 0 || value > 65535) return false;
  host->assign(h);
  *port = static_cast<uint16_t>(value);
  return true;
}

bool parseAbsoluteTarget(std::string_view target, AbsoluteTarget* out) {
  UrlParts parts;
  if (!splitUrl(target, &parts)) return false;
  if (parts.authority.find('@') != std::string_view::npos) return false;
  out->tls = parts.tls;
  if (!splitAuthority(parts.authority, defaultPort(parts.tls), &out->host, &out->port))
    return false;
  std::string_view path = withoutFragment(parts.rest);
  out->origin_form.clear();
  if (path.empty() || path[0] != '/') out->origin_form = "/";
  out->origin_form.append(path);
  return true;
}

Result<Url> parseUrl(std::string_view text) {
  if (text.find("://") == std::string_view::npos)
    return Status::invalidArgument("URL without a scheme");
  UrlParts parts;
  if (!splitUrl(text, &parts))
    return Status::invalidArgument("unsupported URL scheme: " +
                                   asciiLowered(text.substr(0, text.find("://"))));
  Url url;
  url.scheme = parts.tls ? "https" : "http";
  std::string_view authority = parts.authority;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!splitAuthority(authority, defaultPort(parts.tls), &url.host, &url.port))
    return Status::invalidArgument("bad host or port in URL");
  asciiLowerInPlace(url.host);
  url.target = encodeTarget(withoutFragment(parts.rest));
  if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
  return url;
}

// A colon before any "/", "?" or "#" marks an absolute URL, which parseUrl accepts only for http
// and https. A location starting with "//" takes the base's scheme. Anything else is resolved
// against base.target. A location that is only a fragment returns the base unchanged.
Result<Url> resolveUrl(const Url& base, std::string_view location) {
  location = trimSpaces(location);
  if (location.empty()) return Status::invalidArgument("empty location");
  size_t colon = location.find(':');
  size_t first_special = location.find_first_of("/?#");
  if (colon != std::string_view::npos &&
      (first_special == std::string_view::npos || colon < first_special))
    return parseUrl(location);
  if (location.substr(0, 2) == "//") return parseUrl(base.scheme + ":" + std::string(location));
  Url url = base;
  location = withoutFragment(location);
  if (location.empty()) return url;
  std::string target;
  if (location.front() == '/') {
    target = std::string(location);
  } else if (location.front() == '?') {
    // A location that is only a query replaces the base's query and keeps its path.
    target = base.target.substr(0, base.target.find('?')) + std::string(location);
  } else {
    // Keeps the base path up to its last slash: base "/a/b?q" with "c" gives "/a/c".
    std::string base_path = base.target.substr(0, base.target.find('?'));
    target = base_path.substr(0, base_path.rfind('/') + 1) + std::string(location);
  }
  size_t query = target.find('?');
  // Dot segments are removed from the path only; the query is appended unchanged. Encoding comes
  // last, so escapes already in the location are kept.
  std::string path = removeDotSegments(std::string_view(target).substr(0, query));
  if (query != std::string::npos) path += target.substr(query);
  url.target = encodeTarget(path);
  return url;
}

// splitAuthority refuses colons in other hosts, so a host with a colon is an IPv6 literal and gets
// brackets back. The port is added only when it differs from the scheme's default.
std::string hostField(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != defaultPort(url.scheme == "https")) host += ":" + std::to_string(url.port);
  return host;
}

std::string urlToString(const Url& url) { return url.scheme + "://" + hostField(url) + url.target; }

}  // namespace veltrisko::net
