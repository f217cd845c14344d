#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "filter/request_type.h"

namespace veltrisko {

// One request of `veltrisko-rules match`, as the filter sees it: every text lower-cased.
struct MatchRequest {
  std::string url;
  std::string host;       // the url's host with its port when it has one, as sent in Host
  std::string referer;    // empty when the line has none
  RequestTypes type = 0;  // 0: as the url suggests
  FetchSite site = FetchSite::kUnknown;
};

// The authority's host and port of a url ("http://u@Ads.com:8080/x" gives "Ads.com:8080"); empty
// when the url has no "scheme://" or no host.
std::string_view urlHostAndPort(std::string_view url);

// Parses "url<TAB>referer<TAB>type<TAB>site": every field after the url may be left out (with its
// tab), and an empty one says nothing; a trailing CR is dropped. The type is a type word of the
// rule language ("image", "xmlhttprequest", "document" for a top-level page, ...) or a
// Sec-Fetch-Dest value as a browser sends it ("style", "iframe", "empty", ...); the site is a
// Sec-Fetch-Site value ("cross-site", ...). Fails on an empty url, a url without
// "scheme://host", a control byte, an unknown type or site, or more than four fields.
Status parseMatchLine(std::string_view line, MatchRequest& out);

// A 16-byte AES key written as 32 hexadecimal digits.
Result<std::array<uint8_t, 16>> parseKeyHex(std::string_view hex);

}  // namespace veltrisko
