#pragma once

#include <cstdint>
#include <string_view>

#include "filter/request_type.h"

namespace veltrisko {

// The host-name part of a URL: scheme ("http" when there is none), user
// information, port, path, query and fragment removed. Empty when the text
// does not parse (no host, or a port that is not a number).
std::string_view urlHostName(std::string_view url);

// The registrable domain of a lower-case host name ("a.b.example.co.uk" gives
// "example.co.uk"), after the public suffix list. A host that is itself a
// public suffix, or an IP address, is its own registrable domain.
std::string_view registrableDomain(std::string_view host);

// Whether two lower-case host names have the same registrable domain; looks
// the suffix list up only when their last two labels agree.
bool sameRegistrableDomain(std::string_view a, std::string_view b);

// Whether `host` equals `domain` or lies below it ("a.example.com" lies below
// "example.com"; "badexample.com" does not).
bool hostIsAtOrBelow(std::string_view host, std::string_view domain);

// One of 64 bits for a domain name, so that a set of names fits a word: a host
// lies at or below a domain only if the bit of the domain is among the bits of
// the host's suffixes (pageSuffixBits).
uint64_t domainBit(std::string_view domain);

// One request as the rule engine sees it: the lower-case url, Host value and
// Referer value, with the type and site its headers announce (see
// requestTypeOfHeaders and fetchSiteOf; 0 and kUnknown when they tell
// nothing). The parts that only some rules need (host names, the type when
// no header gave it, whether the request is third-party) are worked out
// once, on first use.
//
// Views the caller's texts, which must outlive it. Not shared between
// threads: each decision builds its own.
class RequestInfo {
 public:
  RequestInfo(std::string_view url, std::string_view host, std::string_view referer,
              RequestTypes type = 0, FetchSite site = FetchSite::kUnknown)
      : url_(url), host_(host), referer_(referer), type_(type), site_(site) {}

  std::string_view url() const { return url_; }
  std::string_view host() const { return host_; }
  std::string_view referer() const { return referer_; }
  FetchSite site() const { return site_; }

  // The request's one type bit: as announced, else as the url suggests
  // (requestTypeOfUrl).
  RequestTypes type() {
    if (type_ == 0) type_ = requestTypeOfUrl(url_);
    return type_;
  }
  bool isTopLevelDocument() { return type() == kTypeDocument; }
  // The host name of the url; when the url has none, the Host value without
  // its port.
  std::string_view requestHost();
  // The host name of the page that made the request: the referer's host
  // (empty without a referer); for a top-level navigation the page itself.
  std::string_view pageHost();
  // The request's registrable domain differs from the page's; without a page
  // host, Sec-Fetch-Site says "cross-site". False when neither tells.
  bool isThirdParty() { return party() == kThird; }
  // The request stays within the page's registrable domain (or Sec-Fetch-Site
  // says so, or it is a top-level navigation). False when nothing tells.
  bool isFirstParty() { return party() == kFirst; }
  // The domainBit of every suffix of the page host that starts a label
  // ("a.b.org": "a.b.org", "b.org", "org"); 0 without a page host.
  uint64_t pageSuffixBits();

 private:
  enum Party : uint8_t { kPartyUnknown, kFirst, kThird };
  enum : uint8_t {
    kRequestHostKnown = 4,
    kPageHostKnown = 8,
    kPartyKnown = 16,
    kPageBitsKnown = 32,
  };
  Party party();

  std::string_view url_;
  std::string_view host_;
  std::string_view referer_;
  std::string_view request_host_;
  std::string_view page_host_;
  RequestTypes type_;
  FetchSite site_;
  Party party_ = kPartyUnknown;
  uint8_t known_ = 0;
  uint64_t page_bits_ = 0;
};

}  // namespace veltrisko
