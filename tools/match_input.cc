#include "tools/match_input.h"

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
  std::size_t tab = line.find('\t');
  std::string_view url = line.substr(0, tab);
  std::string_view referer =
      tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  if (referer.find('\t') != std::string_view::npos) {
    return Status::invalidArgument("more than two fields (expected url<TAB>referer)");
  }
  if (url.empty()) return Status::invalidArgument("empty url");
  std::string_view host = urlHostAndPort(url);
  if (host.empty()) return Status::invalidArgument("url without scheme://host");
  out.url = asciiLowered(url);
  out.host = asciiLowered(host);
  out.referer = asciiLowered(referer);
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
