#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

// One request of `veltrisko-rules match`, as the filter sees it: every text lower-cased.
struct MatchRequest {
  std::string url;
  std::string host;     // the url's host with its port when it has one, as sent in Host
  std::string referer;  // empty when the line has none
};

// The authority's host and port of a url ("http://u@Ads.com:8080/x" gives "Ads.com:8080"); empty
// when the url has no "scheme://" or no host.
std::string_view urlHostAndPort(std::string_view url);

// Parses "url<TAB>referer" (the referer, and its tab, may be left out; a trailing CR is dropped).
// Fails on an empty url, a url without "scheme://host", a control byte, or more than two fields.
Status parseMatchLine(std::string_view line, MatchRequest& out);

// A 16-byte AES key written as 32 hexadecimal digits.
Result<std::array<uint8_t, 16>> parseKeyHex(std::string_view hex);

}  // namespace veltrisko
