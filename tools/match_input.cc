#include "tools/match_input.h"

#include <iterator>

#include "base/text.h"

namespace veltrisko {

std::string_view urlHostAndPort(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

Status parseMatchLine(std::string_view line, MatchRequest& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (char c : line) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      return Status::invalidArgument("control byte in the line");
    }
  }
  std::string_view fields[4];
  size_t count = 0;
  for (std::string_view rest = line;; ++count) {
    if (count == std::size(fields)) {
      return Status::invalidArgument(
          "more than four fields (expected url<TAB>referer<TAB>type<TAB>site)");
    }
    size_t tab = rest.find('\t');
    fields[count] = rest.substr(0, tab);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  const std::string_view url = fields[0];
  if (url.empty()) return Status::invalidArgument("empty url");
  std::string_view host = urlHostAndPort(url);
  if (host.empty()) return Status::invalidArgument("url without scheme://host");
  RequestTypes type = 0;
  if (const std::string_view word = fields[2]; !word.empty()) {
    type = ruleTypeOfWord(word);
    if (type == 0) {
      FetchHeaders headers;
      headers.dest = word;
      type = requestTypeOfHeaders(headers);
      // An unknown destination is "other" to a browser's request, but here most likely a typo.
      if (type == kTypeOther && word != "manifest" && word != "track" && word != "report") type = 0;
    }
    if (type == 0) return Status::invalidArgument("unknown type " + std::string(word));
  }
  FetchSite site = FetchSite::kUnknown;
  if (!fields[3].empty()) {
    site = fetchSiteOf(fields[3]);
    if (site == FetchSite::kUnknown) {
      return Status::invalidArgument("unknown site " + std::string(fields[3]));
    }
  }
  out.url = asciiLowered(url);
  out.host = asciiLowered(host);
  out.referer = asciiLowered(fields[1]);
  out.type = type;
  out.site = site;
  return Status::ok();
}

Result<std::array<uint8_t, 16>> parseKeyHex(std::string_view hex) {
  if (hex.size() != 32) return Status::invalidArgument("key must be 32 hexadecimal digits");
  std::array<uint8_t, 16> key{};
  for (std::size_t i = 0; i < 32; ++i) {
    char c = asciiLower(hex[i]);
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return Status::invalidArgument("key must be 32 hexadecimal digits");
    }
    key[i / 2] = static_cast<uint8_t>(key[i / 2] << 4 | v);
  }
  return key;
}

}  // namespace veltrisko
