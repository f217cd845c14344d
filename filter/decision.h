#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "filter/url_rule_list.h"
#include "filter/white_list.h"

namespace veltrisko {

// The lists one decision reads, as one consistent snapshot.
struct FilterLists {
  std::shared_ptr<const UrlRuleList> block_list = UrlRuleList::empty();
  std::shared_ptr<const UrlRuleList> allow_list = UrlRuleList::empty();
  std::shared_ptr<const WhiteList> white_list = std::make_shared<const WhiteList>();
};

enum class Decision {
  kPassException,  // the url's or the referer's host is on the exception list
  kPassAllowed,    // the allow list matched (only while showGoodAd is on)
  kPassExcepted,   // a block rule matched and an exception rule of its list lifted it
  kBlock,          // the block list matched: answer with the 204 reply
  kPass,           // nothing matched: the request goes on (and to the suspect collector)
};

class RequestInfo;

// The decision on one request, in this order: the exception list on the url
// and on the referer, the allow list when `show_good_ad`, the block list with
// its exception rules (which apply whatever `show_good_ad` says). The request
// holds the lower-case url, Host and Referer (empty when absent) and the type
// and site its headers announce. `matched_rule`, when given, receives the
// position of the rule that decided (in the allow list for kPassAllowed, in
// the block list for kBlock and, the exception rule, for kPassExcepted).
//
// Called on: any thread; reads only the snapshot.
Decision decideRequest(const FilterLists& lists, bool show_good_ad, RequestInfo& request,
                       std::optional<size_t>* matched_rule = nullptr);
// The same for a request that announces no type or site.
Decision decideRequest(const FilterLists& lists, bool show_good_ad, std::string_view url,
                       std::string_view host, std::string_view referer,
                       std::optional<size_t>* matched_rule = nullptr);

}  // namespace veltrisko
