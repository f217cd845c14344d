#pragma once

#include <cstdint>
#include <string_view>

namespace veltrisko {

// The host-name part of a URL: scheme ("http" when there is none), user
// information, port, path, query and fragment removed. Empty when the text
// does not parse (no host, or a port that is not a number).
std::string_view urlHostName(std::string_view url);

// The registrable domain of a lower-case host name ("a.b.example.co.uk" gives
// "example.co.uk"), after the public suffix list. A host that is itself a
// public suffix, or an IP address, is its own registrable domain.
std::string_view registrableDomain(std::string_view host);

// Whether `host` equals `domain` or lies below it ("a.example.com" lies below
// "example.com"; "badexample.com" does not).
bool hostIsAtOrBelow(std::string_view host, std::string_view domain);

// One request as the rule engine sees it: the lower-case url, Host value and
// Referer value. The parts that only some rules need (host names, whether the
// request is third-party) are worked out once, on first use.
//
// Views the caller's texts, which must outlive it. Not shared between
// threads: each decision builds its own.
class RequestInfo {
 public:
  RequestInfo(std::string_view url, std::string_view host, std::string_view referer)
      : url_(url), host_(host), referer_(referer) {}

  std::string_view url() const { return url_; }
  std::string_view host() const { return host_; }
  std::string_view referer() const { return referer_; }

  // Whether the url contains ".js".
  bool hasScriptSuffix();
  // The host name of the url; when the url has none, the Host value without
  // its port.
  std::string_view requestHost();
  // The host name of the page that made the request (the referer's host);
  // empty without a referer.
  std::string_view pageHost();
  // The request's registrable domain differs from the page's. False when
  // there is no page host.
  bool isThirdParty();

 private:
  enum : uint8_t {
    kHasScriptKnown = 1,
    kHasScript = 2,
    kRequestHostKnown = 4,
    kPageHostKnown = 8,
    kThirdPartyKnown = 16,
    kThirdParty = 32,
  };
  std::string_view url_;
  std::string_view host_;
  std::string_view referer_;
  std::string_view request_host_;
  std::string_view page_host_;
  uint8_t known_ = 0;
};

}  // namespace veltrisko
