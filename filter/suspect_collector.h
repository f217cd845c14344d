#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace veltrisko {

// Gathers the URLs of hosts that many different sites pull in (suspected
// scripts) and, every 500 recorded requests, hands a report to the main window,
// which passes it to the page for upload.
//
// Thread-safe: proxy worker threads call record() concurrently. The sink is
// called with the lock released.
class SuspectCollector {
 public:
  static constexpr uint32_t kReportEvery = 500;

  // Receives a finished report (JSON text). It is not called when the report
  // holds no host; the collected data is discarded all the same.
  using ReportSink = std::function<void(std::string report)>;

  explicit SuspectCollector(ReportSink sink = nullptr);

  // url, host and referer as the inspection has them (lower-cased).
  // Called on: proxy worker threads.
  void record(std::string_view url, std::string_view host, std::string_view referer);

  void setSink(ReportSink sink);

  // The host-name part of a URL (scheme, user information, port, path, query
  // and fragment removed; scheme http when none); empty when it has none.
  static std::string_view urlHostName(std::string_view url);
  static bool isIgnoredDomain(std::string_view domain);

  uint32_t recordCountForTest() const;

 private:
  std::string buildReportLocked() const;

  mutable std::mutex mu_;
  ReportSink sink_;
  std::unordered_map<std::string, std::unordered_set<std::string>> sites_by_host_;
  std::unordered_multimap<std::string, std::string> urls_by_host_;
  uint32_t record_count_ = 0;
};

}  // namespace veltrisko
