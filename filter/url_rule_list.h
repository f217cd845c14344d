#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/url_rule.h"

namespace veltrisko {

class RequestInfo;

// What a list finds for one request.
struct RuleMatch {
  std::optional<size_t> rule;       // a block rule that holds
  std::optional<size_t> exception;  // an exception rule that lifts it: the request passes
  bool blocks() const { return rule.has_value() && !exception.has_value(); }
};

// A UrlRuleList holds the parsed rules of one URL base (in file order: the
// enciphered base, then the user file) and the indexes that find candidate
// rules for a url without scanning them all: one for block rules, and for
// exception rules ("@@"), which are consulted only once a block rule holds.
//
// An index is keyed by tokens: runs of letters and digits. Each rule is
// filed under one token that every url it matches must contain as a whole
// token (the rarest such token of its pattern); a rule without one (for
// example "*ad*", or a regular-expression rule) sits in a fallback bucket that
// every url consults. No rule is ever lost, whatever the length of its pieces.
//
// Immutable once built; any number of proxy threads may call match() on a
// shared const instance while the filter thread builds its replacement.
class UrlRuleList {
 public:
  UrlRuleList();
  ~UrlRuleList();
  UrlRuleList(const UrlRuleList&) = delete;
  UrlRuleList& operator=(const UrlRuleList&) = delete;

  // A shared list without rules.
  static std::shared_ptr<const UrlRuleList> empty();

  size_t size() const { return rules_.size(); }
  // Records that were dropped: patterns that did not compile, oversized records.
  size_t skippedCount() const { return skipped_; }
  size_t fallbackCount() const {
    return blocks_.fallback_count + host_exceptions_.fallback_count + exceptions_.fallback_count;
  }
  size_t exceptionCount() const {
    return host_exceptions_.candidates.size() + exceptions_.candidates.size();
  }
  size_t regexCount() const { return regexes_.size(); }
  // Bytes held by the list and its indexes (approximate, excludes compiled
  // regular expressions).
  size_t memoryBytes() const;

  // The rule text as stored, for position i (0 <= i < size()).
  std::string_view ruleText(size_t i) const;

  // The block rule that holds for the request, and the exception rule that
  // lifts it, if any. A block rule marked "important" is never lifted.
  RuleMatch findMatch(RequestInfo& request) const;
  bool match(RequestInfo& request) const { return findMatch(request).blocks(); }

 private:
  friend class UrlRuleListBuilder;

  struct Rule {
    uint32_t text_offset;  // in pool_
    uint32_t text_length;
    uint32_t lowered_offset;  // in pool_; equals text_offset when the text has no capitals
    uint32_t pattern_length;  // the pattern starts pattern_start bytes into the lowered text
    uint32_t domains_begin;   // in domains_
    uint32_t domain_count;
    uint8_t pattern_start;
    uint8_t flags;
    RequestTypes types;
    int32_t regex;  // in regexes_, or -1
  };
  // One rule of a bucket, with what rejects most candidates that do not
  // match without reading the rule itself: a few literal bytes of the
  // pattern beside the index token, where the pattern must start, and the
  // request types it applies to.
  struct Candidate {
    uint32_t rule;
    char probe[4];         // the first probe_length bytes must be in the url...
    int16_t probe_offset;  // ...this far from the end of the token that found the rule
    uint16_t start_back;   // kNoFixedStart, or how far before the token's end the pattern starts
    uint8_t probe_length;  // 0 to 4
    uint8_t flags;         // the rule's flags
    RequestTypes types;    // the rule's types
  };
  struct Slot {
    uint32_t hash;
    uint32_t begin;  // in candidates
    uint32_t count;  // 0: empty slot
  };
  // The token index of one kind of rule.
  struct TokenIndex {
    std::vector<Candidate> candidates;  // grouped by bucket, the fallback bucket first
    std::vector<Slot> table;            // open addressing, size a power of two
    std::vector<uint64_t> token_bits;   // one bit per hashed token with a bucket (may err to yes)
    uint32_t token_bits_mask = 0;
    uint32_t fallback_count = 0;
    // For exception rules, beside each candidate: the domainBit of each page
    // its "domain=" option lists (0: it lists none, or only "~" entries).
    std::vector<uint64_t> page_bits;
    size_t memoryBytes() const;
  };

  static constexpr uint16_t kNoFixedStart = 0xFFFF;

  // The checks of a candidate that need nothing of the rule itself.
  static bool candidateMayHold(const TokenIndex& index, const Candidate& c, RequestInfo& request);
  // The checks that need the rule itself; `fixed_start` as in UrlRuleView.
  bool matchFull(uint32_t id, RequestInfo& request, size_t fixed_start) const;
  // The first rule of the index that holds for the request, among the
  // candidates whose flags have all of `required_flags`, looking up the
  // tokens of the url, or of its host alone.
  std::optional<uint32_t> findIn(const TokenIndex& index, RequestInfo& request,
                                 uint8_t required_flags, bool host_only = false) const;
  enum class IndexKind {
    kBlocks,          // every block rule
    kHostExceptions,  // "@@||" rules with a token in their host name, filed under it
    kOtherExceptions  // the other exception rules
  };
  void buildIndex(IndexKind kind, TokenIndex& index);

  std::string pool_;
  std::vector<Rule> rules_;
  std::vector<TextSpan> domains_;
  std::vector<std::shared_ptr<const re2::RE2>> regexes_;
  TokenIndex blocks_;
  // Exception rules are looked for only once a block rule holds. Nearly all
  // of them name a host, so the tokens of the url's host find them; the few
  // others are tried one by one.
  TokenIndex host_exceptions_;
  TokenIndex exceptions_;
  bool has_important_ = false;
  size_t skipped_ = 0;
};

// Collects rules in order and builds the immutable list with its index.
class UrlRuleListBuilder {
 public:
  // Longest record taken; a longer one is skipped.
  static constexpr size_t kMaxRecordBytes = 64 * 1024;

  UrlRuleListBuilder();
  ~UrlRuleListBuilder();

  // Makes room for the records of about `text_bytes` bytes of rule text, so
  // that loading a base does not grow the storage step by step.
  void reserve(size_t text_bytes);

  // Parses one record and appends it; false when it was skipped.
  bool addRecord(std::string_view text);
  void add(const UrlRule& rule);
  // Counts a record that was dropped before parsing.
  void countSkipped() { ++list_->skipped_; }

  size_t size() const { return list_->rules_.size(); }
  size_t skippedCount() const { return list_->skipped_; }
  // Drops every rule added so far (the skipped count stays).
  void clear();

  // Builds the index and hands the list over; the builder is empty afterwards.
  std::shared_ptr<const UrlRuleList> build();

 private:
  std::unique_ptr<UrlRuleList> list_;
};

// The plain reference for the indexes: whether the rules, each tried in turn,
// block the request as a list of them does (a block rule holds and no
// exception rule does, unless the block rule is important).
bool matchRulesOneByOne(const std::vector<UrlRule>& rules, RequestInfo& request);

// Whether the list blocks the request (lower-case texts; the type as
// RequestInfo takes it).
bool matchRuleList(const UrlRuleList& list, std::string_view url, std::string_view host,
                   std::string_view referer, RequestTypes type = 0);

}  // namespace veltrisko
