/*
 * Decides one request against a snapshot of the three lists, in order: exception list, allow list,
 * block list. It returns at the first list that applies. The string overload only wraps its
 * arguments in a RequestInfo and forwards to the first overload.
 */
#include "filter/decision.h"

#include "filter/request_info.h"

namespace veltrisko {

Decision decideRequest(const FilterLists& lists, bool show_good_ad, RequestInfo& request,
                       std::optional<size_t>* matched_rule) {
  // Either host on the exception list lets the request pass.
  const WhiteList& white_list = *lists.white_list;
  // The size check skips both lookups when the exception list is empty; a match on either the url
  // or the referer is enough.
  if (white_list.size() != 0 && (isWhitelistedUrl(white_list, request.url()) ||
                                 isWhitelistedUrl(white_list, request.referer())))
    return Decision::kPassException;

  if (show_good_ad) {
    RuleMatch allowed = lists.allow_list->findMatch(request);
    // When the allow list matches, the block list and its exception rules are never consulted.
    if (allowed.blocks()) {
      if (matched_rule) *matched_rule = allowed.rule;
      return Decision::kPassAllowed;
    }
  }
  RuleMatch found = lists.block_list->findMatch(request);
  // The exception is checked before the rule, so a matching exception rule wins even though a
  // block rule also matched; a result with neither falls through to kPass.
  if (found.exception) {
    if (matched_rule) *matched_rule = found.exception;
    return Decision::kPassExcepted;
  }
  if (found.rule) {
    if (matched_rule) *matched_rule = found.rule;
    return Decision::kBlock;
  }
  return Decision::kPass;
}

Decision decideRequest(const FilterLists& lists, bool show_good_ad, std::string_view url,
                       std::string_view host, std::string_view referer,
                       std::optional<size_t>* matched_rule) {
  RequestInfo request(url, host, referer);
  return decideRequest(lists, show_good_ad, request, matched_rule);
}

}  // namespace veltrisko
