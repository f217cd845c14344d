#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filter/decision.h"
#include "filter/filter_settings.h"
#include "filter/rule_file.h"
#include "filter/suspect_collector.h"
#include "netfilter/netfilter.h"

namespace veltrisko {

// The calls into the interception layer that the filter object makes. The
// default sends each to its nf_/pf_ function; tests put a recording double in
// its place.
class InterceptionCalls {
 public:
  virtual ~InterceptionCalls() = default;
  virtual NfStatus tcpDisableFiltering(uint64_t id) { return nf_tcpDisableFiltering(id); }
  virtual int addFilter(uint64_t id, int type, uint32_t flags, int target, int base_type) {
    return pf_addFilter(id, type, flags, target, base_type);
  }
  virtual int postObject(uint64_t id, PFObject* object) { return pf_postObject(id, object); }
  virtual int getProcessName(uint32_t pid, wchar_t* buffer, uint32_t len) {
    return nf_getProcessNameW(pid, buffer, len);
  }
  virtual void setHttpsFiltering(bool on) { pf_setHttpsFiltering(on); }

  // The instance that makes the real calls.
  static InterceptionCalls& real();
};

// The setting that names further programs whose connections are filtered,
// beside the browsers: executable names separated by ";" or ",".
inline constexpr std::string_view kExtraBrowsersValue = "extra_browsers";

// The executables whose connections are filtered, matched as the end of the
// process's image path without regard to case.
inline constexpr std::string_view kBrowserNames[] = {"chrome",  "chromium",    "opera",
                                                     "firefox", "firefox-esr", "browser"};

// The filter object and the interception layer's event handler: owns the
// block, allow and exception lists, the settings and the suspect collector
// for the life of the filter thread; releases every connection that is not a
// browser's, attaches the protocol filters to browsers' outgoing connections
// and decides on each HTTP request.
//
// The filter thread loads and reloads; the layer's worker threads call the
// events, several at a time. A reload builds the new lists completely, then
// publishes them with one atomic swap, so a reader always sees a whole,
// consistent set of lists. Settings are atomic flags, counters atomic sums.
class VtHttpFilter : public PFEventsDefault {
 public:
  // Empty lists; all three settings on until the first loadSettings.
  // `calls` must outlive the object.
  explicit VtHttpFilter(InterceptionCalls& calls = InterceptionCalls::real());
  virtual ~VtHttpFilter();
  VtHttpFilter(const VtHttpFilter&) = delete;
  VtHttpFilter& operator=(const VtHttpFilter&) = delete;

  // Reloads the block list from urlbase_b.dat.enc and the allow list from
  // urlbase_a.dat.enc (each with its user file) in `folder`; a base missing
  // there is read from `shipped_folder` when one is given. Failures leave
  // empty lists; the result says what happened and may be ignored.
  // Called on: filter thread.
  UrlBases loadUrlBases(const std::filesystem::path& folder, const UrlBaseKey& key,
                        const std::filesystem::path& shipped_folder = {});

  // Reloads the exception list from `folder`/white_list_antibanner.txt; a
  // missing file gives an empty list. Called on: filter thread.
  Status loadWhiteList(const std::filesystem::path& folder);

  // Rereads the three settings (a missing key switches all three off) and
  // the extra program names. With "https_filter" on ("do not check secure
  // traffic") the layer tunnels CONNECT requests without looking inside.
  // Called on: filter thread.
  void loadSettings(RegistryStore& store);

  // Replaces all lists at once (tests, tools).
  void setLists(FilterLists lists);

  // Called on: any thread.
  bool filterEnabled() const { return antibanner_.load(std::memory_order_relaxed); }
  bool showGoodAd() const { return show_good_ad_.load(std::memory_order_relaxed); }
  bool httpsFilter() const { return https_filter_.load(std::memory_order_relaxed); }

  // The current lists; stays valid (and unchanged) for as long as it is held.
  std::shared_ptr<const FilterLists> lists() const { return lists_.load(); }

  // The decision on one request (lower-case texts) with the current lists and
  // the showGoodAd setting. Counts nothing.
  Decision decide(std::string_view url, std::string_view host, std::string_view referer,
                  std::optional<size_t>* matched_rule = nullptr) const;
  Decision decide(RequestInfo& request, std::optional<size_t>* matched_rule = nullptr) const;

  bool isWhitelistedHost(std::string_view host) const;
  bool isWhitelistedUrl(std::string_view url) const;

  // Whether the process's image path ends in one of kBrowserNames or of the
  // extra names (any letter case). A process whose path cannot be read is
  // none. Called on: worker threads.
  bool isBrowserProcess(uint32_t pid) const;

  // Decides on one request object (type 200), of the type its Sec-Fetch-Dest,
  // Sec-Fetch-Mode, Accept and Upgrade headers announce (else its url
  // suggests) and from the site Sec-Fetch-Site names: adds its size to
  // trafficBytes; a request the block list matches (and no exception list
  // entry, exception rule or, with showGoodAd, the allow list lets pass) is
  // answered with the 204 reply, counted in blockedUrlCount and reported true
  // (the caller drops it); a request that passes on no list goes to the
  // suspect collector. Called on: worker threads.
  bool inspectRequest(uint64_t id, PFObject* object);

  // Sends the 204 reply to the endpoint; true when the layer took it.
  bool postNoContentReply(uint64_t id);

  // Adds the size of a response object (type 201) to trafficBytes.
  void countResponse(PFObject* object);

  // Where the suspect collector's reports go (nowhere until set).
  // Called on: filter thread, before the layer starts.
  void setSuspectReportSink(SuspectCollector::ReportSink sink) { collector_.setSink(std::move(sink)); }
  SuspectCollector& collector() { return collector_; }

  // Events of the interception layer. Called on: worker threads.
  void onTcpConnected(uint64_t id, TcpConnectionRecord* record) override;
  void onDataAvailable(uint64_t id, PFObject* object) override;
  int onDataPartAvailable(uint64_t id, PFObject* object) override;

 private:
  // Builds the next snapshot from the current one; writers take the mutex so
  // that two reloads never lose each other's list.
  template <typename F>
  void update(F&& change);

  InterceptionCalls& calls_;
  std::mutex update_mutex_;
  std::atomic<std::shared_ptr<const FilterLists>> lists_;
  // Lower-case names added by the settings.
  std::atomic<std::shared_ptr<const std::vector<std::string>>> extra_browsers_;
  std::atomic<bool> antibanner_{true};
  std::atomic<bool> show_good_ad_{true};
  std::atomic<bool> https_filter_{true};
  SuspectCollector collector_;
};

// The extra program names of a setting's text: split at ";" and ",", blanks
// around each name dropped, empty names left out, lower-cased.
std::vector<std::string> parseProgramNames(std::string_view text);

}  // namespace veltrisko
