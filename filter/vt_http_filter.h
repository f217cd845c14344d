#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "filter/decision.h"
#include "filter/filter_settings.h"
#include "filter/rule_file.h"

namespace veltrisko {

// The filter object: owns the block, allow and exception lists and the three
// settings for the life of the filter thread, and answers the decision on
// each request. The proxy's event handling builds on it.
//
// The filter thread reloads; proxy worker threads read, several at a time.
// A reload builds the new lists completely, then publishes them with one
// atomic swap, so a reader always sees a whole, consistent set of lists.
class VtHttpFilter {
 public:
  // Empty lists; all three settings on until the first loadSettings.
  VtHttpFilter();
  virtual ~VtHttpFilter();
  VtHttpFilter(const VtHttpFilter&) = delete;
  VtHttpFilter& operator=(const VtHttpFilter&) = delete;

  // Reloads the block list from urlbase_b.dat.enc and the allow list from
  // urlbase_a.dat.enc (each with its user file) in `folder`. Failures leave
  // empty lists; the result says what happened and may be ignored.
  // Called on: filter thread.
  UrlBases loadUrlBases(const std::filesystem::path& folder, const UrlBaseKey& key);

  // Reloads the exception list from `folder`/white_list_antibanner.txt; a
  // missing file gives an empty list. Called on: filter thread.
  Status loadWhiteList(const std::filesystem::path& folder);

  // Rereads the three settings; a missing key switches all three off.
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

  bool isWhitelistedHost(std::string_view host) const;
  bool isWhitelistedUrl(std::string_view url) const;

 private:
  // Builds the next snapshot from the current one; writers take the mutex so
  // that two reloads never lose each other's list.
  template <typename F>
  void update(F&& change);

  std::mutex update_mutex_;
  std::atomic<std::shared_ptr<const FilterLists>> lists_;
  std::atomic<bool> antibanner_{true};
  std::atomic<bool> show_good_ad_{true};
  std::atomic<bool> https_filter_{true};
};

}  // namespace veltrisko
