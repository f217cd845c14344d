/*
 * Decides whether a connection's events reach the handler. ruleMatches tests one NF_RULE field by
 * field, each zero field matching anything. NfRuleList keeps the rules in nf_addRule order and
 * answers with the filtering flag of the first rule that matches. Addresses are parsed from the
 * record's strings with asio and compared byte by byte under the rule's mask.
 */
#include "netfilter/nf_rule.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>

namespace veltrisko {
namespace {

constexpr int32_t kProtocolTcp = 6;

bool allZero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool addressMatches(const uint8_t* rule_address, const uint8_t* rule_mask,
                    const asio::ip::address& address) {
  if (allZero(rule_address, 16)) return true;
  uint8_t bytes[16] = {};
  size_t n = 0;
  if (address.is_v4()) {
    auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes);
    n = v4.size();
  } else {
    auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes);
    n = v6.size();
  }
  // Only the first n mask bytes are checked, so an IPv4 rule is exact when its first four mask
  // bytes are zero, whatever follows.
  const bool exact = allZero(rule_mask, n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t mask = exact ? 0xff : rule_mask[i];
    if ((bytes[i] & mask) != (rule_address[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool ruleMatches(const NF_RULE& rule, const TcpConnectionRecord& connection) {
  if (rule.protocol != 0 && rule.protocol != kProtocolTcp) return false;
  if (rule.direction != 0 && (rule.direction & connection.direction()) == 0) return false;
  if (rule.local_port != 0 && rule.local_port != connection.localPort()) return false;
  if (rule.remote_port != 0 && rule.remote_port != connection.remotePort()) return false;
  // An address that fails to parse fails any rule naming a family or that address, but still
  // matches rules naming neither.
  asio::error_code local_ec, remote_ec;
  asio::ip::address local = asio::ip::make_address(connection.localAddress(), local_ec);
  asio::ip::address remote = asio::ip::make_address(connection.remoteAddress(), remote_ec);
  if (rule.ip_family != 0) {
    if (local_ec) return false;
    // asio's protocol family is the platform's AF_INET or AF_INET6, the values NF_RULE::ip_family
    // takes.
    int family = local.is_v4() ? asio::ip::tcp::v4().family() : asio::ip::tcp::v6().family();
    if (rule.ip_family != family) return false;
  }
  if (!allZero(rule.local_address, 16) &&
      (local_ec || !addressMatches(rule.local_address, rule.local_address_mask, local)))
    return false;
  if (!allZero(rule.remote_address, 16) &&
      (remote_ec || !addressMatches(rule.remote_address, rule.remote_address_mask, remote)))
    return false;
  // Checked last because processId() may run the owner lookup; an earlier mismatch skips it.
  if (rule.process_id != 0 && rule.process_id != connection.processId()) return false;
  return true;
}

void NfRuleList::add(const NF_RULE& rule, bool to_head) {
  std::lock_guard lock(mu_);
  if (to_head)
    rules_.insert(rules_.begin(), rule);
  else
    rules_.push_back(rule);
}

bool NfRuleList::deliversEvents(const TcpConnectionRecord& connection) const {
  std::vector<NF_RULE> rules;
  {
    // Matching may look up the owner in /proc: not under the lock.
    std::lock_guard lock(mu_);
    rules = rules_;
  }
  for (const NF_RULE& rule : rules)
    if (ruleMatches(rule, connection)) return (rule.filtering_flag & kNfRuleFilter) != 0;
  return false;
}

}  // namespace veltrisko
