#pragma once

#include <mutex>
#include <vector>

#include "netfilter/netfilter.h"

namespace veltrisko {

// Whether `rule` matches `connection`, every field taken into account (see
// NF_RULE). The owner's process id is asked for only when the rule names one
// and every other field matches, as finding it may read /proc.
bool ruleMatches(const NF_RULE& rule, const TcpConnectionRecord& connection);

// The rules of nf_addRule, in order. Thread-safe.
class NfRuleList {
 public:
  void add(const NF_RULE& rule, bool to_head);
  // True when the first rule that matches `connection` carries kNfRuleFilter;
  // false when none matches.
  bool deliversEvents(const TcpConnectionRecord& connection) const;

 private:
  mutable std::mutex mu_;
  std::vector<NF_RULE> rules_;
};

}  // namespace veltrisko
