#include "filter/url_rule_list.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "filter/request_info.h"

namespace veltrisko {
namespace {

// Letters and digits. "%" ends a token: the escape "%2f" in a rule such as
// "%2fevent.gif%3f" then leaves "2fevent" and "gif" as whole tokens to file it
// under, where a token running on through every escape would leave none.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> is{};
  for (int c = 0; c < 256; ++c)
    is[c] = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
  return is;
}();

inline bool isTokenByte(char c) { return kTokenBytes[static_cast<unsigned char>(c)]; }

constexpr uint32_t hashStep(uint32_t h, char c) {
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

constexpr uint32_t tokenHash(std::string_view token) {
  uint32_t h = kHashSeed;
  for (char c : token) h = hashStep(h, c);
  return h;
}

// Tokens nearly every url carries; a rule filed under one of them would be
// tried for most requests, so any other token is preferred.
constexpr std::string_view kCommonUrlTokens[] = {
    "http", "https", "www", "com", "net", "org", "js",  "html",   "htm", "php",
    "jpg",  "jpeg",  "png", "gif", "css", "min", "cdn", "static", "api", "v1"};
constexpr std::array<uint32_t, std::size(kCommonUrlTokens)> kCommonUrlTokenHashes = [] {
  std::array<uint32_t, std::size(kCommonUrlTokens)> hashes{};
  for (size_t k = 0; k < hashes.size(); ++k) hashes[k] = tokenHash(kCommonUrlTokens[k]);
  return hashes;
}();

// One bit per common token, by the top bits of its hash: most tokens are
// turned away without the comparisons.
constexpr std::array<uint64_t, 16> kCommonUrlTokenFilter = [] {
  std::array<uint64_t, 16> bits{};
  for (uint32_t hash : kCommonUrlTokenHashes)
    bits[hash >> 28] |= uint64_t{1} << ((hash >> 22) & 63);
  return bits;
}();

bool isCommonUrlToken(std::string_view t, uint32_t hash) {
  if (!(kCommonUrlTokenFilter[hash >> 28] & (uint64_t{1} << ((hash >> 22) & 63)))) return false;
  for (size_t k = 0; k < kCommonUrlTokenHashes.size(); ++k)
    if (kCommonUrlTokenHashes[k] == hash && kCommonUrlTokens[k] == t) return true;
  return false;
}

// Calls f(token) for every token of the pattern that a matching url must
// contain as a whole token: a run of token bytes whose neighbours in the
// pattern are literal non-token bytes, separators "^", the end mark "|", or
// the anchored start.
// f(token, hash) for each, the hash worked out on the same pass.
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
    uint32_t h = kHashSeed;
    while (i < n && isTokenByte(pattern[i])) h = hashStep(h, pattern[i++]);
    bool left_ok = s == 0 ? start_known : pattern[s - 1] != '*';
    bool right_ok = i < n && pattern[i] != '*';
    if (left_ok && right_ok) f(pattern.substr(s, i - s), h);
  }
}

// Where a rule's pattern may begin in the url: the checks of the anchors that
// do not depend on the rule, worked out once per request.
class AnchorPlaces {
 public:
  explicit AnchorPlaces(std::string_view url) : url_(url) {}

  // Whether a pattern anchored with `flags` may start at `start`.
  bool allows(uint8_t flags, size_t start) {
    if (flags & kRuleStartAnchor) return start == 0;
    if (!(flags & kRuleHostAnchor)) return true;
    if (!known_) find();
    // The host or right after a dot of its leading "label." run.
    return host_begin_ != 0 && (start == host_begin_ ||
                                (start > host_begin_ && start <= last_ && url_[start - 1] == '.'));
  }

 private:
  void find() {
    known_ = true;
    if (url_.starts_with("http://")) {
      host_begin_ = 7;
    } else if (url_.starts_with("https://")) {
      host_begin_ = 8;
    } else {
      return;
    }
    // The last place the host anchor reaches: after each "label." in turn.
    size_t at = host_begin_;
    while (true) {
      size_t i = at;
      while (i < url_.size() && isHostLabelByte(url_[i])) ++i;
      if (i == at || i == url_.size() || url_[i] != '.') break;
      at = i + 1;
    }
    last_ = at;
  }
  static bool isHostLabelByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }

  std::string_view url_;
  size_t host_begin_ = 0;  // 0: not http or https, nothing host-anchored matches
  size_t last_ = 0;
  bool known_ = false;
};

inline bool isProbeByte(char c) { return c != '*' && c != '^' && c != '|'; }

inline bool isHostByte(char c) { return isTokenByte(c) || c == '.' || c == '-' || c == '_'; }

// Where the host of an http or https url begins; 0 for other urls.
size_t hostBegin(std::string_view url) {
  if (url.starts_with("http://")) return 7;
  if (url.starts_with("https://")) return 8;
  return 0;
}

// Where the run of host-name bytes that starts at `begin` ends.
size_t hostEnd(std::string_view url, size_t begin) {
  while (begin < url.size() && isHostByte(url[begin])) ++begin;
  return begin;
}

inline uint32_t tokenBit(uint32_t hash) { return (hash * 0x9E3779B1u) >> 7; }

}  // namespace

UrlRuleList::UrlRuleList() = default;
UrlRuleList::~UrlRuleList() = default;

std::shared_ptr<const UrlRuleList> UrlRuleList::empty() {
  static const std::shared_ptr<const UrlRuleList> kEmpty = UrlRuleListBuilder().build();
  return kEmpty;
}

size_t UrlRuleList::TokenIndex::memoryBytes() const {
  return candidates.capacity() * sizeof(Candidate) + table.capacity() * sizeof(Slot) +
         (token_bits.capacity() + page_bits.capacity()) * sizeof(uint64_t);
}

size_t UrlRuleList::memoryBytes() const {
  return sizeof(*this) + pool_.capacity() + rules_.capacity() * sizeof(Rule) +
         domains_.capacity() * sizeof(TextSpan) + regexes_.capacity() * sizeof(regexes_[0]) +
         blocks_.memoryBytes() + host_exceptions_.memoryBytes() + exceptions_.memoryBytes();
}

std::string_view UrlRuleList::ruleText(size_t i) const {
  const Rule& r = rules_[i];
  return std::string_view(pool_).substr(r.text_offset, r.text_length);
}

bool UrlRuleList::matchFull(uint32_t id, RequestInfo& request, size_t fixed_start) const {
  const Rule& r = rules_[id];
  UrlRuleView view;
  view.lowered = std::string_view(pool_).substr(r.lowered_offset, r.text_length);
  view.pattern = {r.pattern_start, r.pattern_length};
  view.domains = domains_.data() + r.domains_begin;
  view.domain_count = r.domain_count;
  view.flags = r.flags;
  view.types = r.types;
  view.regex = r.regex >= 0 ? regexes_[static_cast<size_t>(r.regex)].get() : nullptr;
  view.fixed_start = fixed_start;
  return matchRuleView(view, request);
}

RuleMatch UrlRuleList::findMatch(RequestInfo& request) const {
  RuleMatch found;
  std::optional<uint32_t> block = findIn(blocks_, request, 0);
  if (!block) return found;
  found.rule = *block;
  if ((rules_[*block].flags & kRuleImportant) ||
      (host_exceptions_.candidates.empty() && exceptions_.candidates.empty()))
    return found;
  std::optional<uint32_t> exception = findIn(host_exceptions_, request, 0, true);
  if (!exception) exception = findIn(exceptions_, request, 0);
  if (!exception) return found;
  if (has_important_) {
    // The first block rule found may be an ordinary one while another is
    // important.
    if (std::optional<uint32_t> important = findIn(blocks_, request, kRuleImportant)) {
      found.rule = *important;
      return found;
    }
  }
  found.exception = *exception;
  return found;
}

// The type and, for exception rules, whether the page can be one the rule
// lists and the party: each worked out once per request. (Working out the
// party of every request that meets a block candidate would cost more than
// it saves: the pattern rejects most of them first.)
inline bool UrlRuleList::candidateMayHold(const TokenIndex& index, const Candidate& c,
                                          RequestInfo& request) {
  if (!(c.types & request.type())) return false;
  if (index.page_bits.empty()) return true;
  const uint64_t pages = index.page_bits[static_cast<size_t>(&c - index.candidates.data())];
  if (pages != 0 && !(pages & request.pageSuffixBits())) return false;
  if ((c.flags & kRuleThirdParty) && !request.isThirdParty()) return false;
  if ((c.flags & kRuleFirstParty) && !request.isFirstParty()) return false;
  return true;
}

std::optional<uint32_t> UrlRuleList::findIn(const TokenIndex& index, RequestInfo& request,
                                            uint8_t required_flags, bool host_only) const {
  constexpr size_t kNpos = std::string_view::npos;
  for (uint32_t k = 0; k < index.fallback_count; ++k) {
    const Candidate& c = index.candidates[k];
    if ((c.flags & required_flags) != required_flags || !candidateMayHold(index, c, request))
      continue;
    if (matchFull(c.rule, request, kNpos)) return c.rule;
  }
  if (index.table.empty()) return std::nullopt;
  const uint32_t mask = static_cast<uint32_t>(index.table.size() - 1);
  const std::string_view url = request.url();
  const char* const bytes = url.data();
  size_t n = url.size();
  AnchorPlaces anchors(url);
  size_t i = 0;
  if (host_only) {
    i = hostBegin(url);
    if (i == 0) return std::nullopt;
    n = hostEnd(url, i);
  }
  while (i < n) {
    if (!isTokenByte(bytes[i])) {
      ++i;
      continue;
    }
    uint32_t h = kHashSeed;
    while (i < n && isTokenByte(bytes[i])) h = hashStep(h, bytes[i++]);
    const uint32_t bit = tokenBit(h) & index.token_bits_mask;
    if (!(index.token_bits[bit >> 6] & (uint64_t{1} << (bit & 63)))) continue;
    const Slot* slot = nullptr;
    for (uint32_t s = slotOf(h, mask);; s = (s + 1) & mask) {
      const Slot& candidate_slot = index.table[s];
      if (candidate_slot.count == 0) break;
      if (candidate_slot.hash == h) {
        slot = &candidate_slot;
        break;
      }
    }
    if (slot == nullptr) continue;
    // i is the end of the token in the url.
    const Candidate* c = index.candidates.data() + slot->begin;
    const Candidate* const end = c + slot->count;
    for (; c != end; ++c) {
      if (c->probe_length != 0) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(i) + c->probe_offset;
        if (at < 0 || static_cast<size_t>(at) + c->probe_length > url.size()) continue;
        bool same = true;
        for (uint8_t k = 0; k < c->probe_length; ++k) same &= bytes[at + k] == c->probe[k];
        if (!same) continue;
      }
      size_t start = kNpos;
      if (c->start_back != kNoFixedStart) {
        if (i < c->start_back) continue;
        start = i - c->start_back;
        if (!anchors.allows(c->flags, start)) continue;
      }
      if ((c->flags & required_flags) != required_flags) continue;
      if (!candidateMayHold(index, *c, request)) continue;
      if (matchFull(c->rule, request, start)) return c->rule;
    }
  }
  return std::nullopt;
}

UrlRuleListBuilder::UrlRuleListBuilder() : list_(new UrlRuleList) {}
UrlRuleListBuilder::~UrlRuleListBuilder() = default;

void UrlRuleListBuilder::reserve(size_t text_bytes) {
  UrlRuleList& l = *list_;
  // Real lists give a record per 24 bytes of text or so, lowered copies for a
  // few records, and far fewer "domain=" entries than records.
  l.pool_.reserve(l.pool_.size() + text_bytes + text_bytes / 32);
  l.rules_.reserve(l.rules_.size() + text_bytes / 24);
  l.domains_.reserve(l.domains_.size() + text_bytes / 256);
}

bool UrlRuleListBuilder::addRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes) {
    countSkipped();
    return false;
  }
  // Parsed straight into the list's own storage: no rule object per record.
  UrlRuleList& l = *list_;
  const size_t domains_before = l.domains_.size();
  TextSpan pattern;
  RequestTypes types = 0;
  const uint8_t flags = parseRuleParts(text, pattern, l.domains_, types);
  std::shared_ptr<const re2::RE2> regex;
  if (flags & kRuleRegex) {
    std::string lowered(text.substr(pattern.offset, pattern.length));
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    Result<std::shared_ptr<const re2::RE2>> compiled = compileRuleRegex(lowered, flags);
    if (!compiled.isOk()) {
      l.domains_.resize(domains_before);
      countSkipped();
      return false;
    }
    regex = std::move(compiled).value();
  }
  const size_t room = std::numeric_limits<uint32_t>::max();
  if (l.pool_.size() + 2 * text.size() >= room || l.rules_.size() >= room ||
      l.domains_.size() >= room) {
    l.domains_.resize(domains_before);
    countSkipped();
    return false;
  }
  UrlRuleList::Rule r{};
  r.text_offset = static_cast<uint32_t>(l.pool_.size());
  r.text_length = static_cast<uint32_t>(text.size());
  l.pool_.append(text);
  r.lowered_offset = r.text_offset;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    r.lowered_offset = static_cast<uint32_t>(l.pool_.size());
    for (char c : text)
      l.pool_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  r.pattern_start = static_cast<uint8_t>(pattern.offset);
  r.pattern_length = pattern.length;
  r.domains_begin = static_cast<uint32_t>(domains_before);
  r.domain_count = static_cast<uint32_t>(l.domains_.size() - domains_before);
  r.flags = flags;
  r.types = types;
  r.regex = -1;
  if (regex) {
    r.regex = static_cast<int32_t>(l.regexes_.size());
    l.regexes_.push_back(std::move(regex));
  }
  l.rules_.push_back(r);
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
  r.types = rule.types;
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

void UrlRuleList::buildIndex(IndexKind kind, TokenIndex& index) {
  UrlRuleList& l = *this;
  const uint32_t rule_count = static_cast<uint32_t>(l.rules_.size());
  // The host name a "||" pattern begins with: a matching url has it inside its own host, so a
  // token there is found among the host's tokens.
  auto hostPartOf = [&](const Rule& r) -> size_t {
    if ((r.flags & (kRuleHostAnchor | kRuleRegex)) != kRuleHostAnchor) return 0;
    std::string_view pattern =
        std::string_view(l.pool_).substr(r.lowered_offset + r.pattern_start, r.pattern_length);
    return hostEnd(pattern, 0);
  };
  auto hasHostToken = [&](const Rule& r) {
    const size_t host_part = hostPartOf(r);
    bool found = false;
    if (host_part != 0) {
      std::string_view pattern =
          std::string_view(l.pool_).substr(r.lowered_offset + r.pattern_start, r.pattern_length);
      forEachSafeToken(pattern, r.flags, [&](std::string_view t, uint32_t) {
        found = found || static_cast<size_t>(t.data() - pattern.data()) + t.size() <= host_part;
      });
    }
    return found;
  };
  std::vector<bool> member(rule_count);
  uint32_t members = 0;
  for (uint32_t id = 0; id < rule_count; ++id) {
    const Rule& r = l.rules_[id];
    const bool exception = r.flags & kRuleException;
    switch (kind) {
      case IndexKind::kBlocks:
        member[id] = !exception;
        break;
      case IndexKind::kHostExceptions:
        member[id] = exception && hasHostToken(r);
        break;
      case IndexKind::kOtherExceptions:
        member[id] = exception && !hasHostToken(r);
        break;
    }
    members += member[id];
  }
  // A few rules are cheaper tried one by one than found by the url's tokens.
  constexpr uint32_t kTriedOneByOne = 32;
  const bool no_tokens = kind == IndexKind::kOtherExceptions && members <= kTriedOneByOne;
  auto belongs = [&](const Rule& r) { return member[static_cast<size_t>(&r - l.rules_.data())]; };
  auto patternOf = [&](const Rule& r) {
    return std::string_view(l.pool_).substr(r.lowered_offset + r.pattern_start, r.pattern_length);
  };

  // The usable tokens of every rule, hashed once. A token ending more than
  // 64 KiB into its pattern is not used (the rule then goes under another
  // token, or into the fallback bucket).
  struct TokenRef {
    uint32_t hash;
    uint32_t counter;  // its slot in `counts`
    uint16_t end;      // in the pattern
    uint16_t length;
  };
  std::vector<TokenRef> tokens;
  tokens.reserve(static_cast<size_t>(members) * 3);
  std::vector<uint32_t> first_token(static_cast<size_t>(rule_count) + 1);
  for (uint32_t id = 0; id < rule_count; ++id) {
    first_token[id] = static_cast<uint32_t>(tokens.size());
    const Rule& r = l.rules_[id];
    if ((r.flags & kRuleRegex) || !belongs(r) || no_tokens) continue;
    const std::string_view pattern = patternOf(r);
    const size_t token_limit = kind == IndexKind::kHostExceptions ? hostPartOf(r) : 0xFFFF;
    forEachSafeToken(pattern, r.flags, [&](std::string_view t, uint32_t hash) {
      const size_t token_end = static_cast<size_t>(t.data() - pattern.data()) + t.size();
      if (token_end > token_limit) return;
      tokens.push_back(
          {hash, 0, static_cast<uint16_t>(token_end), static_cast<uint16_t>(t.size())});
    });
  }
  first_token[rule_count] = static_cast<uint32_t>(tokens.size());

  // How many rules could be filed under each token, and then how many are:
  // one flat table with a free slot left over whatever the number of
  // distinct tokens, sized once so that a token's slot stays put.
  size_t counter_size = 16;
  while (counter_size < tokens.size() + tokens.size() / 2 + 1) counter_size *= 2;
  struct CounterSlot {
    uint32_t hash;
    uint32_t count;   // rules with the token; 0: empty slot
    uint32_t bucket;  // rules filed under it, then where its bucket ends
  };
  std::vector<CounterSlot> counts(counter_size, CounterSlot{0, 0, 0});
  std::vector<uint32_t> used;  // the slots taken, in the order they were taken
  used.reserve(members);
  const uint32_t counter_mask = static_cast<uint32_t>(counter_size - 1);
  for (TokenRef& t : tokens) {
    uint32_t s = slotOf(t.hash, counter_mask);
    while (counts[s].count != 0 && counts[s].hash != t.hash) s = (s + 1) & counter_mask;
    if (counts[s].count == 0) used.push_back(s);
    counts[s].hash = t.hash;
    ++counts[s].count;
    t.counter = s;
  }

  // Each rule goes under its cheapest token: the rarest among rules, with
  // common url words and one- and two-byte tokens last.
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> chosen(rule_count, kNone);  // index into `tokens`
  uint32_t fallback = 0;
  uint32_t taken = 0;
  for (uint32_t id = 0; id < rule_count; ++id) {
    if (!belongs(l.rules_[id])) continue;
    ++taken;
    const std::string_view pattern = patternOf(l.rules_[id]);
    uint64_t best_cost = std::numeric_limits<uint64_t>::max();
    for (uint32_t k = first_token[id]; k < first_token[id + 1]; ++k) {
      const TokenRef& t = tokens[k];
      uint64_t cost = counts[t.counter].count;
      if (t.length <= 6 && isCommonUrlToken(pattern.substr(t.end - t.length, t.length), t.hash))
        cost += 1u << 24;
      if (t.length == 1) cost += 1u << 20;
      if (t.length == 2) cost += 1u << 12;
      if (cost < best_cost) {
        best_cost = cost;
        chosen[id] = k;
      }
    }
    if (chosen[id] == kNone) {
      ++fallback;
    } else {
      ++counts[tokens[chosen[id]].counter].bucket;
    }
  }

  // Buckets in one array, the fallback bucket first, each in rule order.
  uint32_t next = fallback;
  size_t buckets = 0;
  for (uint32_t k : used) {
    CounterSlot& slot = counts[k];
    if (slot.bucket == 0) continue;
    ++buckets;
    const uint32_t size = slot.bucket;
    slot.bucket = next;  // where the bucket begins, until it is filled
    next += size;
  }
  index.candidates.assign(taken, Candidate{});
  uint32_t fallback_next = 0;
  for (uint32_t id = 0; id < rule_count; ++id) {
    const Rule& r = l.rules_[id];
    if (!belongs(r)) continue;
    Candidate c{};
    c.rule = id;
    c.flags = r.flags;
    c.types = r.types;
    c.start_back = kNoFixedStart;
    if (chosen[id] == kNone) {
      index.candidates[fallback_next++] = c;
      continue;
    }
    const TokenRef& t = tokens[chosen[id]];
    const std::string_view pattern = patternOf(r);
    // Without a "*" before the token, the token's place in the url fixes
    // where the pattern starts: one check instead of a search.
    if (pattern.substr(0, t.end).find('*') == std::string_view::npos && t.end < kNoFixedStart)
      c.start_back = t.end;
    // Up to four literal bytes whose place the token's place fixes (no "*"
    // or "|" between them and the token; a "^" takes one byte), the rarest
    // run of them in urls near the token, on either side.
    constexpr size_t kReach = 16;
    const size_t token_begin = t.end - t.length;
    size_t first = token_begin;
    while (first > 0 && token_begin - first < kReach && pattern[first - 1] != '*' &&
           pattern[first - 1] != '|')
      --first;
    size_t last = t.end;
    while (last < pattern.size() && last - t.end < kReach && pattern[last] != '*' &&
           pattern[last] != '|')
      ++last;
    int best_score = std::numeric_limits<int>::max();
    size_t best_at = 0, best_length = 0;
    auto consider = [&](size_t at, size_t length, int score) {
      // A byte short counts as a common one; the first found wins a tie.
      score += static_cast<int>(4 - length) * 64;
      if (score < best_score) {
        best_score = score;
        best_at = at;
        best_length = length;
      }
    };
    // Each run of literal bytes on either side of the token: the run itself
    // when it is short, else every four bytes of it.
    for (size_t at = first; at < last;) {
      const size_t stop = at < token_begin ? token_begin : last;
      if (at == token_begin) at = t.end;
      if (at >= stop || !isProbeByte(pattern[at])) {
        ++at;
        continue;
      }
      size_t end = at;
      while (end < stop && isProbeByte(pattern[end])) ++end;
      int sum = 0;
      for (size_t k = at; k < end; ++k) {
        sum += urlByteCommonness(pattern[k]);
        if (k >= at + 4) sum -= urlByteCommonness(pattern[k - 4]);
        if (k + 1 >= at + 4) consider(k + 1 - 4, 4, sum);
      }
      if (end - at < 4) consider(at, end - at, sum);
      at = end;
    }
    if (best_length > 0) {
      c.probe_length = static_cast<uint8_t>(best_length);
      c.probe_offset = static_cast<int16_t>(static_cast<ptrdiff_t>(best_at) -
                                            static_cast<ptrdiff_t>(t.end));
      pattern.copy(c.probe, best_length, best_at);
    }
    index.candidates[counts[t.counter].bucket++] = c;
  }
  index.fallback_count = fallback;

  if (kind != IndexKind::kBlocks && !index.candidates.empty()) {
    index.page_bits.assign(index.candidates.size(), 0);
    for (size_t k = 0; k < index.candidates.size(); ++k) {
      const Rule& r = l.rules_[index.candidates[k].rule];
      uint64_t bits = 0;
      for (uint32_t d = 0; d < r.domain_count; ++d) {
        const TextSpan& span = l.domains_[r.domains_begin + d];
        std::string_view entry =
            std::string_view(l.pool_).substr(r.lowered_offset + span.offset, span.length);
        if (!entry.starts_with('~')) bits |= domainBit(entry);
      }
      index.page_bits[k] = bits;
    }
  }

  // The token hash table, and its one-bit-per-token summary that most url
  // tokens without a bucket stop at.
  size_t capacity = 16;
  while (capacity < buckets * 2) capacity *= 2;
  index.table.assign(buckets == 0 ? 0 : capacity, Slot{0, 0, 0});
  size_t bits = 64;
  while (bits < buckets * 8) bits *= 2;
  index.token_bits.assign(bits / 64, 0);
  index.token_bits_mask = static_cast<uint32_t>(bits - 1);
  const uint32_t mask = static_cast<uint32_t>(capacity - 1);
  uint32_t bucket_begin = fallback;
  for (uint32_t k : used) {
    const CounterSlot& slot = counts[k];
    // Buckets were laid out in this order: each begins where the last ended.
    if (slot.bucket <= bucket_begin) continue;
    const uint32_t h = slot.hash;
    uint32_t s = slotOf(h, mask);
    while (index.table[s].count != 0) s = (s + 1) & mask;
    index.table[s] = {h, bucket_begin, slot.bucket - bucket_begin};
    bucket_begin = slot.bucket;
    const uint32_t bit = tokenBit(h) & index.token_bits_mask;
    index.token_bits[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

std::shared_ptr<const UrlRuleList> UrlRuleListBuilder::build() {
  UrlRuleList& l = *list_;
  l.buildIndex(UrlRuleList::IndexKind::kBlocks, l.blocks_);
  l.buildIndex(UrlRuleList::IndexKind::kHostExceptions, l.host_exceptions_);
  l.buildIndex(UrlRuleList::IndexKind::kOtherExceptions, l.exceptions_);
  l.has_important_ = std::any_of(l.rules_.begin(), l.rules_.end(), [](const UrlRuleList::Rule& r) {
    return (r.flags & (kRuleImportant | kRuleException)) == kRuleImportant;
  });
  l.pool_.shrink_to_fit();
  l.rules_.shrink_to_fit();
  l.domains_.shrink_to_fit();
  std::shared_ptr<const UrlRuleList> out(list_.release());
  list_.reset(new UrlRuleList);
  return out;
}

bool matchRulesOneByOne(const std::vector<UrlRule>& rules, RequestInfo& request) {
  bool block = false, important = false, exception = false;
  for (const UrlRule& rule : rules) {
    if (!matchRuleView(viewOf(rule), request)) continue;
    if (rule.exception()) {
      exception = true;
    } else {
      block = true;
      important = important || rule.important();
    }
  }
  return block && (important || !exception);
}

bool matchRuleList(const UrlRuleList& list, std::string_view url, std::string_view host,
                   std::string_view referer, RequestTypes type) {
  RequestInfo request(url, host, referer, type);
  return list.match(request);
}

}  // namespace veltrisko
