#include "filter/decision.h"

#include "filter/request_info.h"

namespace veltrisko {

Decision decideRequest(const FilterLists& lists, bool show_good_ad, std::string_view url,
                       std::string_view host, std::string_view referer,
                       std::optional<size_t>* matched_rule) {
  // Either host on the exception list lets the request pass.
  const WhiteList& white_list = *lists.white_list;
  if (white_list.size() != 0 &&
      (isWhitelistedUrl(white_list, url) || isWhitelistedUrl(white_list, referer)))
    return Decision::kPassException;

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
