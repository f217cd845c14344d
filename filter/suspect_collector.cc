#include "filter/suspect_collector.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace veltrisko {
namespace {

// Sites that everyone embeds: portals, mail, social networks, video,
// advertising, statistics and content delivery. Their hosts are never
// suspects. Written as the last two labels of a host (three for a country
// domain with a second-level part); the list names one domain twice.
constexpr std::array<std::string_view, 28> kIgnoredDomains = {
    "google.com",
    "yandex.ru",
    "mail.ru",
    "facebook.com",
    "vk.com",
    "youtube.com",
    "twitter.com",
    "instagram.com",
    "ok.ru",
    "live.com",
    "yahoo.com",
    "bing.com",
    "doubleclick.net",
    "googlesyndication.com",
    "google-analytics.com",
    "googletagmanager.com",
    "scorecardresearch.com",
    "yadro.ru",
    "top100.ru",
    "gstatic.com",
    "googleapis.com",
    "yastatic.net",
    "cloudflare.com",
    "jsdelivr.net",
    "akamaihd.net",
    "cloudfront.net",
    "google.co.uk",
    "google.com",
};

std::string_view stripWww(std::string_view s) { return s.substr(0, 4) == "www." ? s.substr(4) : s; }

// One label before the last dot: "n.e.c" gives "e", "e.c" gives "e", "c" gives "c".
std::string_view siteLabelOf(std::string_view site) {
  size_t last = site.rfind('.');
  if (last == std::string_view::npos) return site;
  size_t prev = last == 0 ? std::string_view::npos : site.rfind('.', last - 1);
  size_t begin = prev == std::string_view::npos ? 0 : prev + 1;
  return site.substr(begin, last - begin);
}

// The last two labels: "c.t.n" gives "t.n"; fewer than two dots: the whole host.
std::string_view lastTwoLabels(std::string_view host) {
  size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return host;
  size_t prev = host.rfind('.', last - 1);
  return prev == std::string_view::npos ? host : host.substr(prev + 1);
}

// True when one text names a subdomain of the other: the first ".S" inside the
// longer text L ends exactly where L ends (S is the site when both are as long).
bool isSubdomainPair(std::string_view site, std::string_view host) {
  std::string_view longer = host.size() > site.size() ? host : site;
  std::string_view shorter = host.size() > site.size() ? site : host;
  if (longer.size() == shorter.size()) shorter = site, longer = host;
  std::string needle;
  needle.reserve(shorter.size() + 1);
  needle.push_back('.');
  needle.append(shorter);
  size_t at = longer.find(needle);
  return at != std::string_view::npos && at + needle.size() == longer.size();
}

}  // namespace

SuspectCollector::SuspectCollector(ReportSink sink) : sink_(std::move(sink)) {}

void SuspectCollector::setSink(ReportSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

std::string_view SuspectCollector::urlHostName(std::string_view url) {
  size_t scheme_end = url.find("://");
  std::string_view rest = url;
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = url.substr(0, scheme_end);
    bool valid = !scheme.empty();
    for (char c : scheme) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      valid = valid && ok;
    }
    if (!valid) return {};
    rest = url.substr(scheme_end + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return authority.substr(1, close - 1);
  }
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos) authority = authority.substr(0, colon);
  return authority;
}

bool SuspectCollector::isIgnoredDomain(std::string_view domain) {
  for (std::string_view d : kIgnoredDomains)
    if (d == domain) return true;
  return false;
}

uint32_t SuspectCollector::recordCountForTest() const {
  std::lock_guard lock(mu_);
  return record_count_;
}

void SuspectCollector::record(std::string_view url, std::string_view host_in,
                              std::string_view referer) {
  if (referer.size() <= 3) return;
  std::string_view site = stripWww(urlHostName(referer));
  std::string_view host = stripWww(host_in);
  if (site == host) return;
  if (isSubdomainPair(site, host)) return;
  std::string_view site_label = siteLabelOf(site);
  if (isIgnoredDomain(lastTwoLabels(host))) return;

  std::string report;
  ReportSink sink;
  {
    std::lock_guard lock(mu_);
    ++record_count_;
    std::string host_key(host);
    urls_by_host_.emplace(host_key, std::string(url));
    sites_by_host_[std::move(host_key)].emplace(site_label);
    if (record_count_ < kReportEvery) return;
    report = buildReportLocked();
    sites_by_host_.clear();
    urls_by_host_.clear();
    record_count_ = 0;
    sink = sink_;
  }
  if (!report.empty() && sink) sink(std::move(report));
}

// The report text, or an empty text when no host was seen from 4 or more sites.
// Separators are ",", LF, CR; URLs are JSON-escaped so the page can parse them.
std::string SuspectCollector::buildReportLocked() const {
  static constexpr std::string_view kSep = ",\n\r";
  std::string text = "{\n\r\"urls\":[";
  bool first_host = true;
  for (const auto& [host, sites] : sites_by_host_) {
    if (sites.size() <= 3) continue;
    if (!first_host) text += kSep;
    first_host = false;
    auto [begin, end] = urls_by_host_.equal_range(host);
    for (auto it = begin; it != end; ++it) {
      if (it != begin) text += kSep;
      text += '"';
      text += jsonEscape(it->second);
      text += '"';
    }
  }
  if (text.size() <= 20) return {};
  text += "]\n\r}\n\r";
  return text;
}

}  // namespace veltrisko
