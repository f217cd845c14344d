#include "filter/decision.h"

#include "filter/request_info.h"

namespace veltrisko {

Decision decideRequest(const FilterLists& lists, bool show_good_ad, std::string_view url,
                       std::string_view host, std::string_view referer,
                       std::optional<size_t>* matched_rule) {
  // Both exception tests are made, as the user expects either host to exempt.
  const bool url_exempt = isWhitelistedUrl(*lists.white_list, url);
  const bool referer_exempt = isWhitelistedUrl(*lists.white_list, referer);
  if (url_exempt || referer_exempt) return Decision::kPassException;

  RequestInfo request(url, host, referer);
  if (show_good_ad) {
    std::optional<size_t> rule = lists.allow_list->findMatch(request);
    if (rule) {
      if (matched_rule) *matched_rule = rule;
      return Decision::kPassAllowed;
    }
  }
  std::optional<size_t> rule = lists.block_list->findMatch(request);
  if (rule) {
    if (matched_rule) *matched_rule = rule;
    return Decision::kBlock;
  }
  return Decision::kPass;
}

}  // namespace veltrisko
