#include "filter/request_info.h"

#include <libpsl.h>

namespace veltrisko {
namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isIpAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos || (!host.empty() && host.front() == '['))
    return true;
  for (char c : host)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return !host.empty();
}

// Loaded once: the system's public suffix list, or the library's built-in one.
const psl_ctx_t* publicSuffixes() {
  static const psl_ctx_t* const ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

std::string_view registrableDomainUncached(std::string_view host) {
  const psl_ctx_t* ctx = publicSuffixes();
  if (ctx == nullptr) {
    // No list at all: the last two labels.
    size_t last = host.rfind('.');
    if (last == std::string_view::npos || last == 0) return host;
    size_t prev = host.rfind('.', last - 1);
    return prev == std::string_view::npos ? host : host.substr(prev + 1);
  }
  // libpsl wants a terminated string; host names are short.
  char buf[256];
  if (host.size() >= sizeof(buf)) return host;
  host.copy(buf, host.size());
  buf[host.size()] = '\0';
  const char* domain = psl_registrable_domain(ctx, buf);
  if (domain == nullptr) return host;
  return host.substr(static_cast<size_t>(domain - buf));
}

// The last two labels of a host name (all of it when it has fewer).
std::string_view lastTwoLabels(std::string_view host) {
  size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return host;
  size_t prev = host.rfind('.', last - 1);
  return prev == std::string_view::npos ? host : host.substr(prev + 1);
}

}  // namespace

bool sameRegistrableDomain(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // A registrable domain is the whole host or a suffix of two labels or more,
  // so hosts whose last two labels differ cannot share one: no suffix list
  // lookup is needed for most pairs.
  if (lastTwoLabels(a) != lastTwoLabels(b)) return false;
  return registrableDomain(a) == registrableDomain(b);
}

std::string_view urlHostName(std::string_view url) {
  std::string_view rest = url;
  // A scheme is a run of scheme bytes followed by "://".
  size_t sep = 0;
  while (sep < url.size() && isSchemeChar(url[sep])) ++sep;
  if (sep > 0 && url.substr(sep, 3) == "://") rest = url.substr(sep + 3);
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         rest[end] != '\\')
    ++end;
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !allDigits(after.substr(1)))) return {};
    return authority.substr(0, close + 1);
  }
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    if (!allDigits(authority.substr(colon + 1))) return {};
    authority = authority.substr(0, colon);
  }
  return authority;
}

std::string_view registrableDomain(std::string_view host) {
  if (host.empty() || isIpAddress(host)) return host;
  // The suffix list lookup costs thousands of instructions and the same few
  // hosts come back request after request: each thread remembers the last
  // answer for a host in each of a few hundred places.
  struct Remembered {
    uint8_t length;  // 0: nothing remembered
    uint8_t domain_offset;
    char host[62];
  };
  constexpr size_t kPlaces = 256;
  thread_local Remembered remembered[kPlaces];
  Remembered* place = nullptr;
  if (host.size() <= sizeof(Remembered::host)) {
    uint32_t h = 2166136261u;
    for (char c : host) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    place = &remembered[(h ^ (h >> 15)) % kPlaces];
    if (place->length == host.size() && host == std::string_view(place->host, place->length))
      return host.substr(place->domain_offset);
  }
  std::string_view domain = registrableDomainUncached(host);
  if (place != nullptr) {
    place->length = static_cast<uint8_t>(host.size());
    place->domain_offset = static_cast<uint8_t>(domain.data() - host.data());
    host.copy(place->host, host.size());
  }
  return domain;
}

bool hostIsAtOrBelow(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host.size() == domain.size()) return host == domain;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

namespace {

// The hash runs from the last byte to the first, so that one pass over a host
// gives the hash of each of its suffixes on the way.
constexpr uint32_t kDomainHashSeed = 2166136261u;
inline uint32_t domainHashStep(uint32_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * 16777619u;
}
inline uint64_t bitOfHash(uint32_t h) { return uint64_t{1} << ((h ^ (h >> 17)) & 63); }

}  // namespace

uint64_t domainBit(std::string_view domain) {
  uint32_t h = kDomainHashSeed;
  for (size_t i = domain.size(); i > 0; --i) h = domainHashStep(h, domain[i - 1]);
  return bitOfHash(h);
}

uint64_t RequestInfo::pageSuffixBits() {
  if (!(known_ & kPageBitsKnown)) {
    known_ |= kPageBitsKnown;
    const std::string_view page = pageHost();
    uint32_t h = kDomainHashSeed;
    for (size_t i = page.size(); i > 0; --i) {
      h = domainHashStep(h, page[i - 1]);
      if (i == 1 || page[i - 2] == '.') page_bits_ |= bitOfHash(h);
    }
  }
  return page_bits_;
}

std::string_view RequestInfo::requestHost() {
  if (!(known_ & kRequestHostKnown)) {
    known_ |= kRequestHostKnown;
    request_host_ = urlHostName(url_);
    if (request_host_.empty()) request_host_ = urlHostName(host_);
  }
  return request_host_;
}

std::string_view RequestInfo::pageHost() {
  if (!(known_ & kPageHostKnown)) {
    known_ |= kPageHostKnown;
    if (isTopLevelDocument()) {
      page_host_ = requestHost();
    } else {
      page_host_ = referer_.empty() ? std::string_view() : urlHostName(referer_);
    }
  }
  return page_host_;
}

RequestInfo::Party RequestInfo::party() {
  if (!(known_ & kPartyKnown)) {
    known_ |= kPartyKnown;
    std::string_view page = pageHost();
    if (isTopLevelDocument()) {
      party_ = kFirst;
    } else if (!page.empty()) {
      party_ = sameRegistrableDomain(requestHost(), page) ? kFirst : kThird;
    } else if (site_ == FetchSite::kCrossSite) {
      party_ = kThird;
    } else if (site_ != FetchSite::kUnknown) {
      party_ = kFirst;
    }
  }
  return party_;
}

}  // namespace veltrisko
