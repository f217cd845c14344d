#include "filter/url_rule_list.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "filter/request_info.h"

namespace veltrisko {
namespace {

inline bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || (c >= 'A' && c <= 'Z');
}

inline uint32_t hashStep(uint32_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * 16777619u;
}
constexpr uint32_t kHashSeed = 2166136261u;

// Spreads a token hash over the table (the low bits of FNV-1a cluster).
inline uint32_t slotOf(uint32_t hash, uint32_t mask) {
  hash ^= hash >> 16;
  hash *= 0x85ebca6bu;
  hash ^= hash >> 13;
  hash *= 0xc2b2ae35u;
  hash ^= hash >> 16;
  return hash & mask;
}

uint32_t tokenHash(std::string_view token) {
  uint32_t h = kHashSeed;
  for (char c : token) h = hashStep(h, c);
  return h;
}

// Tokens nearly every url carries; a rule filed under one of them would be
// tried for most requests, so any other token is preferred.
bool isCommonUrlToken(std::string_view t) {
  static constexpr std::string_view kCommon[] = {
      "http", "https", "www", "com", "net", "org", "js",  "html",   "htm", "php",
      "jpg",  "jpeg",  "png", "gif", "css", "min", "cdn", "static", "api", "v1"};
  for (std::string_view c : kCommon)
    if (t == c) return true;
  return false;
}

// Calls f(token) for every token of the pattern that a matching url must
// contain as a whole token: a run of token bytes whose neighbours in the
// pattern are literal non-token bytes, separators "^", the end mark "|", or
// the anchored start.
template <typename F>
void forEachSafeToken(std::string_view pattern, uint8_t flags, F&& f) {
  const bool start_known = flags & (kRuleHostAnchor | kRuleStartAnchor);
  const size_t n = pattern.size();
  size_t i = 0;
  while (i < n) {
    if (!isTokenByte(pattern[i])) {
      ++i;
      continue;
    }
    size_t s = i;
    while (i < n && isTokenByte(pattern[i])) ++i;
    bool left_ok = s == 0 ? start_known : pattern[s - 1] != '*';
    bool right_ok = i < n && pattern[i] != '*';
    if (left_ok && right_ok) f(pattern.substr(s, i - s));
  }
}

// Counts per token hash while a list is built: open addressing, grown at half load.
class TokenCounter {
 public:
  TokenCounter() : slots_(1u << 16) {}

  uint32_t& operator[](uint32_t hash) {
    if (used_ * 2 >= slots_.size()) grow();
    return find(hash).count;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t count = 0;
    bool used = false;
  };
  Slot& find(uint32_t hash) {
    const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
    for (uint32_t s = slotOf(hash, mask);; s = (s + 1) & mask) {
      Slot& slot = slots_[s];
      if (slot.used && slot.hash == hash) return slot;
      if (!slot.used) {
        slot.used = true;
        slot.hash = hash;
        ++used_;
        return slot;
      }
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& slot : old)
      if (slot.used) find(slot.hash).count = slot.count;
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace

UrlRuleList::UrlRuleList() = default;
UrlRuleList::~UrlRuleList() = default;

std::shared_ptr<const UrlRuleList> UrlRuleList::empty() {
  static const std::shared_ptr<const UrlRuleList> kEmpty = UrlRuleListBuilder().build();
  return kEmpty;
}

size_t UrlRuleList::memoryBytes() const {
  return sizeof(*this) + pool_.capacity() + rules_.capacity() * sizeof(Rule) +
         domains_.capacity() * sizeof(TextSpan) + regexes_.capacity() * sizeof(regexes_[0]) +
         ids_.capacity() * sizeof(uint32_t) + table_.capacity() * sizeof(Slot);
}

std::string_view UrlRuleList::ruleText(size_t i) const {
  const Rule& r = rules_[i];
  return std::string_view(pool_).substr(r.text_offset, r.text_length);
}

bool UrlRuleList::matchAt(uint32_t id, RequestInfo& request, size_t token_end) const {
  const Rule& r = rules_[id];
  UrlRuleView view;
  view.lowered = std::string_view(pool_).substr(r.lowered_offset, r.text_length);
  view.pattern = {r.pattern_start, r.pattern_length};
  view.domains = domains_.data() + r.domains_begin;
  view.domain_count = r.domain_count;
  view.flags = r.flags;
  view.regex = r.regex >= 0 ? regexes_[static_cast<size_t>(r.regex)].get() : nullptr;
  if (r.token_offset != kNoTokenOffset) {
    // The token that found the rule ends at token_end; the pattern's copy of it
    // ends r.token_offset bytes into the pattern.
    if (token_end < r.token_offset) return false;
    view.fixed_start = token_end - r.token_offset;
  }
  return matchRuleView(view, request);
}

std::optional<size_t> UrlRuleList::findMatch(RequestInfo& request) const {
  for (uint32_t k = 0; k < fallback_count_; ++k) {
    uint32_t id = ids_[fallback_begin_ + k];
    if (matchAt(id, request, 0)) return id;
  }
  if (table_.empty()) return std::nullopt;
  const uint32_t mask = static_cast<uint32_t>(table_.size() - 1);
  std::string_view url = request.url();
  const size_t n = url.size();
  size_t i = 0;
  while (i < n) {
    if (!isTokenByte(url[i])) {
      ++i;
      continue;
    }
    uint32_t h = kHashSeed;
    while (i < n && isTokenByte(url[i])) h = hashStep(h, url[i++]);
    for (uint32_t s = slotOf(h, mask);; s = (s + 1) & mask) {
      const Slot& slot = table_[s];
      if (slot.count == 0) break;
      if (slot.hash != h) continue;
      for (uint32_t k = 0; k < slot.count; ++k) {
        uint32_t id = ids_[slot.begin + k];
        if (matchAt(id, request, i)) return id;
      }
      break;
    }
  }
  return std::nullopt;
}

UrlRuleListBuilder::UrlRuleListBuilder() : list_(new UrlRuleList) {}
UrlRuleListBuilder::~UrlRuleListBuilder() = default;

bool UrlRuleListBuilder::addRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes) {
    countSkipped();
    return false;
  }
  Result<UrlRule> rule = parseRule(text);
  if (!rule.isOk()) {
    countSkipped();
    return false;
  }
  add(*rule);
  return true;
}

void UrlRuleListBuilder::add(const UrlRule& rule) {
  UrlRuleList& l = *list_;
  const size_t room = std::numeric_limits<uint32_t>::max();
  if (l.pool_.size() + 2 * rule.text.size() >= room || l.rules_.size() >= room ||
      l.domains_.size() + rule.domains.size() >= room) {
    countSkipped();
    return;
  }
  UrlRuleList::Rule r{};
  r.token_offset = UrlRuleList::kNoTokenOffset;
  r.text_offset = static_cast<uint32_t>(l.pool_.size());
  r.text_length = static_cast<uint32_t>(rule.text.size());
  l.pool_ += rule.text;
  r.lowered_offset = r.text_offset;
  if (rule.lowered != rule.text) {
    r.lowered_offset = static_cast<uint32_t>(l.pool_.size());
    l.pool_ += rule.lowered;
  }
  r.pattern_start = static_cast<uint8_t>(rule.pattern.offset);
  r.pattern_length = rule.pattern.length;
  r.domains_begin = static_cast<uint32_t>(l.domains_.size());
  r.domain_count = static_cast<uint32_t>(rule.domains.size());
  l.domains_.insert(l.domains_.end(), rule.domains.begin(), rule.domains.end());
  r.flags = rule.flags;
  r.regex = -1;
  if (rule.regex) {
    r.regex = static_cast<int32_t>(l.regexes_.size());
    l.regexes_.push_back(rule.regex);
  }
  l.rules_.push_back(r);
}

void UrlRuleListBuilder::clear() {
  size_t skipped = list_->skipped_;
  list_.reset(new UrlRuleList);
  list_->skipped_ = skipped;
}

std::shared_ptr<const UrlRuleList> UrlRuleListBuilder::build() {
  UrlRuleList& l = *list_;
  const uint32_t rule_count = static_cast<uint32_t>(l.rules_.size());
  auto patternOf = [&](const UrlRuleList::Rule& r) {
    return std::string_view(l.pool_).substr(r.lowered_offset + r.pattern_start, r.pattern_length);
  };

  // How many rules could be filed under each token.
  TokenCounter frequency;
  for (const UrlRuleList::Rule& r : l.rules_) {
    if (r.flags & kRuleRegex) continue;
    forEachSafeToken(patternOf(r), r.flags, [&](std::string_view t) { ++frequency[tokenHash(t)]; });
  }

  // Each rule goes under its cheapest token: the rarest among rules, with
  // common url words and one- and two-byte tokens last.
  std::vector<std::pair<uint32_t, uint32_t>> filed;  // (token hash, rule)
  filed.reserve(rule_count);
  std::vector<uint32_t> fallback;
  for (uint32_t id = 0; id < rule_count; ++id) {
    const UrlRuleList::Rule& r = l.rules_[id];
    uint64_t best_cost = std::numeric_limits<uint64_t>::max();
    uint32_t best_hash = 0;
    size_t best_end = 0;
    const std::string_view pattern = patternOf(r);
    if (!(r.flags & kRuleRegex)) {
      forEachSafeToken(pattern, r.flags, [&](std::string_view t) {
        uint32_t h = tokenHash(t);
        uint64_t cost = frequency[h];
        if (isCommonUrlToken(t)) cost += 1u << 24;
        if (t.size() == 1) cost += 1u << 20;
        if (t.size() == 2) cost += 1u << 12;
        if (cost < best_cost) {
          best_cost = cost;
          best_hash = h;
          best_end = static_cast<size_t>(t.data() - pattern.data()) + t.size();
        }
      });
    }
    l.rules_[id].token_offset = UrlRuleList::kNoTokenOffset;
    if (best_cost == std::numeric_limits<uint64_t>::max()) {
      fallback.push_back(id);
    } else {
      filed.emplace_back(best_hash, id);
      // Without an anchor or a "*" before the token, the token's place in the
      // url fixes where the pattern starts: one check instead of a search.
      if (!(r.flags & (kRuleHostAnchor | kRuleStartAnchor)) &&
          pattern.substr(0, best_end).find('*') == std::string_view::npos &&
          best_end < UrlRuleList::kNoTokenOffset)
        l.rules_[id].token_offset = static_cast<uint16_t>(best_end);
    }
  }
  std::sort(filed.begin(), filed.end());

  l.ids_.clear();
  l.ids_.reserve(rule_count);
  l.fallback_begin_ = 0;
  l.fallback_count_ = static_cast<uint32_t>(fallback.size());
  l.ids_.insert(l.ids_.end(), fallback.begin(), fallback.end());

  size_t buckets = 0;
  for (size_t k = 0; k < filed.size(); ++k)
    if (k == 0 || filed[k].first != filed[k - 1].first) ++buckets;
  size_t capacity = 16;
  while (capacity < buckets * 2) capacity *= 2;
  l.table_.assign(buckets == 0 ? 0 : capacity, UrlRuleList::Slot{0, 0, 0});
  const uint32_t mask = static_cast<uint32_t>(capacity - 1);
  for (size_t k = 0; k < filed.size();) {
    const uint32_t h = filed[k].first;
    const uint32_t begin = static_cast<uint32_t>(l.ids_.size());
    while (k < filed.size() && filed[k].first == h) l.ids_.push_back(filed[k++].second);
    uint32_t s = slotOf(h, mask);
    while (l.table_[s].count != 0) s = (s + 1) & mask;
    l.table_[s] = {h, begin, static_cast<uint32_t>(l.ids_.size()) - begin};
  }

  l.pool_.shrink_to_fit();
  l.rules_.shrink_to_fit();
  l.domains_.shrink_to_fit();
  l.ids_.shrink_to_fit();
  std::shared_ptr<const UrlRuleList> out(list_.release());
  list_.reset(new UrlRuleList);
  return out;
}

bool matchRuleList(const UrlRuleList& list, std::string_view url, std::string_view host,
                   std::string_view referer) {
  RequestInfo request(url, host, referer);
  return list.match(request);
}

}  // namespace veltrisko
