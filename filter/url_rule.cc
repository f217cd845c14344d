#include "filter/url_rule.h"

#include <re2/re2.h>

#include <array>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "filter/request_info.h"

namespace veltrisko {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// Where one '*'-free piece of a pattern matches when it starts at `pos`: its
// end, or kNpos. A piece is deterministic: "^" takes one separator byte, or
// nothing at the end of the url; "|" takes nothing and needs the end.
size_t matchPieceAt(std::string_view piece, std::string_view url, size_t pos) {
  size_t i = pos;
  const size_t n = url.size();
  for (char c : piece) {
    if (c == '^') {
      if (i == n) continue;
      if (!isSeparatorByte(url[i])) return kNpos;
      ++i;
    } else if (c == '|') {
      if (i != n) return kNpos;
    } else {
      if (i == n || url[i] != c) return kNpos;
      ++i;
    }
  }
  return i;
}

// How often a byte turns up in urls, roughly, as a rank: separators and
// digits highest, then letters from the most to the least frequent; any
// other byte is rarer still.
constexpr std::array<uint8_t, 256> kUrlByteCommonness = [] {
  constexpr std::string_view kByFrequency = "zqxjkvbygwfpmudhlcrsnioate9876543210:?&=_-%./";
  std::array<uint8_t, 256> rank{};
  for (size_t k = 0; k < kByFrequency.size(); ++k)
    rank[static_cast<unsigned char>(kByFrequency[k])] = static_cast<uint8_t>(k + 1);
  return rank;
}();


// The leftmost place at or after `from` where `literal` occurs, or kNpos. The
// search runs on the literal's least common byte, so that urls full of "%" or
// "/" do not stop it at every other byte.
size_t findLiteral(std::string_view url, std::string_view literal, size_t from) {
  const size_t m = literal.size();
  if (m < 2) return url.find(literal, from);
  if (from > url.size() || url.size() - from < m) return kNpos;
  size_t r = 0;
  uint8_t rarest = urlByteCommonness(literal[0]);
  for (size_t k = 1; k < m && rarest > 0; ++k) {
    const uint8_t commonness = urlByteCommonness(literal[k]);
    if (commonness < rarest) {
      rarest = commonness;
      r = k;
    }
  }
  const char* const base = url.data();
  const char* const last = base + (url.size() - m + r);  // the last place literal[r] can be
  const char* p = base + from + r;
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, literal[r], static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return kNpos;
    if (std::memcmp(p - r, literal.data(), m) == 0) return static_cast<size_t>(p - r - base);
    ++p;
  }
  return kNpos;
}

// The leftmost place at or after `from` where the piece matches; returns its
// end, or kNpos. Leftmost is always the best choice: a piece that starts
// earlier never ends later, so whatever follows a "*" has at least as much room.
size_t findPiece(std::string_view piece, std::string_view url, size_t from) {
  if (piece.empty()) return from;
  // Plain loops: the standard find_first_of family calls memchr per byte.
  size_t k = 0;
  while (k < piece.size() && (piece[k] == '^' || piece[k] == '|')) ++k;
  if (k == piece.size()) {
    for (size_t p = from; p <= url.size(); ++p) {
      size_t end = matchPieceAt(piece, url, p);
      if (end != kNpos) return end;
    }
    return kNpos;
  }
  // An end-of-url mark before a literal byte can never hold.
  for (size_t j = 0; j < k; ++j)
    if (piece[j] == '|') return kNpos;
  // Each "^" before the first literal takes exactly one byte.
  size_t literal_end = k;
  while (literal_end < piece.size() && piece[literal_end] != '^' && piece[literal_end] != '|')
    ++literal_end;
  std::string_view literal = piece.substr(k, literal_end - k);
  size_t p = from + k;
  while ((p = findLiteral(url, literal, p)) != kNpos) {
    size_t end = matchPieceAt(piece, url, p - k);
    if (end != kNpos) return end;
    ++p;
  }
  return kNpos;
}

// The pieces after the first "*", each found leftmost after the previous one.
bool matchTail(std::string_view tail, std::string_view url, size_t pos) {
  while (true) {
    size_t star = tail.find('*');
    pos = findPiece(tail.substr(0, star), url, pos);
    if (pos == kNpos) return false;
    if (star == kNpos) return true;
    tail = tail.substr(star + 1);
  }
}

// The bytes that make a pattern a regular expression.
constexpr std::array<bool, 256> kRegexSyntaxBytes = [] {
  std::array<bool, 256> is{};
  is['{'] = is['}'] = is['\\'] = true;
  return is;
}();

bool isHostLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A host rule with nothing else: "||" and a host name, perhaps ending in "^".
bool isBareHostPattern(std::string_view pattern, uint8_t flags) {
  if (!(flags & kRuleHostAnchor)) return false;
  if (pattern.ends_with('^')) pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  for (char c : pattern)
    if (!isHostLabelByte(asciiLower(c)) && c != '.') return false;
  return true;
}

}  // namespace

uint8_t urlByteCommonness(char c) { return kUrlByteCommonness[static_cast<unsigned char>(c)]; }

bool matchPattern(std::string_view pattern, uint8_t flags, std::string_view url) {
  size_t star = pattern.find('*');
  std::string_view first = pattern.substr(0, star);
  std::string_view tail = star == kNpos ? std::string_view() : pattern.substr(star + 1);
  auto matchFrom = [&](size_t at) {
    size_t end = matchPieceAt(first, url, at);
    return end != kNpos && (star == kNpos || matchTail(tail, url, end));
  };
  if (flags & kRuleHostAnchor) {
    // The pattern begins at the host or right after any dot of the host's
    // leading labels: "http(s)://" then zero or more "label.".
    size_t at;
    if (url.starts_with("http://")) {
      at = 7;
    } else if (url.starts_with("https://")) {
      at = 8;
    } else {
      return false;
    }
    while (true) {
      if (matchFrom(at)) return true;
      size_t i = at;
      while (i < url.size() && isHostLabelByte(url[i])) ++i;
      if (i == at || i == url.size() || url[i] != '.') return false;
      at = i + 1;
    }
  }
  if (flags & kRuleStartAnchor) return matchFrom(0);
  size_t end = findPiece(first, url, 0);
  return end != kNpos && (star == kNpos || matchTail(tail, url, end));
}

bool matchPatternAt(std::string_view pattern, std::string_view url, size_t start) {
  size_t star = pattern.find('*');
  size_t end = matchPieceAt(pattern.substr(0, star), url, start);
  return end != kNpos && (star == kNpos || matchTail(pattern.substr(star + 1), url, end));
}

std::string patternRegexSource(std::string_view pattern, uint8_t flags) {
  std::string out;
  out.reserve(pattern.size() * 2 + 32);
  if (flags & kRuleHostAnchor) {
    out.append("^https?://([a-z0-9_-]+\\.)*");
  } else if (flags & kRuleStartAnchor) {
    out.push_back('^');
  }
  for (char c : pattern) {
    switch (c) {
      case '?':
      case '.':
      case '+':
      case '[':
      case ']':
      case '(':
      case ')':
      case '/':
        out += '\\';
        out += c;
        break;
      case '*':
        out += ".*";
        break;
      case '|':
        out += '$';
        break;
      case '^':
        out += "([^a-zA-Z0-9.%]|$)";
        break;
      default:
        out += c;
    }
  }
  return out;
}

uint8_t parseRuleParts(std::string_view text, TextSpan& pattern_span,
                       std::vector<TextSpan>& domains, RequestTypes& types) {
  uint8_t flags = 0;
  const size_t dollar = text.find('$');
  std::string_view pattern = text.substr(0, dollar);
  uint32_t start = 0;
  if (pattern.starts_with("@@")) {
    flags |= kRuleException;
    start = 2;
  }
  if (pattern.substr(start).starts_with("||")) {
    flags |= kRuleHostAnchor;
    start += 2;
  } else if (pattern.substr(start).starts_with('|')) {
    flags |= kRuleStartAnchor;
    start += 1;
  }
  pattern_span = {start, static_cast<uint32_t>(pattern.size() - start)};

  RequestTypes named = 0;
  RequestTypes negated = 0;
  bool has_options = false;
  if (dollar != kNpos) {
    const size_t opts_begin = dollar + 1;
    size_t opts_end = text.find('$', opts_begin);
    if (opts_end == kNpos) opts_end = text.size();
    has_options = opts_begin < opts_end;
    size_t pos = opts_begin;
    while (pos <= opts_end && opts_begin < opts_end) {
      size_t comma = text.find(',', pos);
      if (comma == kNpos || comma > opts_end) comma = opts_end;
      std::string_view option = text.substr(pos, comma - pos);
      if (option == "third-party") {
        flags |= kRuleThirdParty;
      } else if (option == "~third-party") {
        flags |= kRuleFirstParty;
      } else if (option == "important") {
        flags |= kRuleImportant;
      } else if (RequestTypes type = ruleTypeOfWord(option)) {
        named |= type;
      } else if (RequestTypes not_type =
                     option.starts_with('~') ? ruleTypeOfWord(option.substr(1)) : 0) {
        negated |= not_type;
      } else if (option.find("domain=") != kNpos) {
        flags |= kRuleHasDomains;
        size_t eq = pos + option.find('=');
        size_t value_end = text.find('=', eq + 1);
        if (value_end == kNpos || value_end > comma) value_end = comma;
        size_t d = eq + 1;
        while (d <= value_end) {
          size_t bar = text.find('|', d);
          if (bar == kNpos || bar > value_end) bar = value_end;
          if (bar > d)
            domains.push_back({static_cast<uint32_t>(d), static_cast<uint32_t>(bar - d)});
          d = bar + 1;
        }
      }
      pos = comma + 1;
    }
  }

  for (char c : pattern.substr(start)) {
    if (kRegexSyntaxBytes[static_cast<unsigned char>(c)]) {
      flags |= kRuleRegex;
      break;
    }
  }

  if (named != 0) {
    types = named & ~negated;
  } else if (flags & kRuleException) {
    types = kTypesAll & ~negated;
  } else {
    types = kTypesSubresource & ~negated;
    if (!has_options && isBareHostPattern(pattern.substr(start), flags)) types |= kTypeDocument;
  }
  return flags;
}

Result<std::shared_ptr<const re2::RE2>> compileRuleRegex(std::string_view pattern, uint8_t flags) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(patternRegexSource(pattern, flags), options);
  if (!regex->ok()) return Status::invalidArgument("rule does not compile: " + regex->error());
  return std::shared_ptr<const RE2>(std::move(regex));
}

Result<UrlRule> parseRule(std::string_view text) {
  UrlRule rule;
  rule.text = std::string(text);
  rule.lowered = asciiLowered(text);
  rule.flags = parseRuleParts(text, rule.pattern, rule.domains, rule.types);
  if (rule.flags & kRuleRegex) {
    Result<std::shared_ptr<const re2::RE2>> regex =
        compileRuleRegex(rule.patternText(), rule.flags);
    if (!regex.isOk()) return regex.status();
    rule.regex = std::move(regex).value();
  }
  return rule;
}

UrlRuleView viewOf(const UrlRule& rule) {
  UrlRuleView view;
  view.lowered = rule.lowered;
  view.pattern = rule.pattern;
  view.domains = rule.domains.data();
  view.domain_count = static_cast<uint32_t>(rule.domains.size());
  view.flags = rule.flags;
  view.types = rule.types;
  view.regex = rule.regex.get();
  return view;
}

namespace {

// The "domain=" condition: the page's host equals or lies below a plain entry
// (when there is one) and below no "~" entry.
bool domainsHold(const UrlRuleView& rule, RequestInfo& request) {
  std::string_view page = request.pageHost();
  bool has_plain = false;
  bool plain_holds = false;
  for (uint32_t i = 0; i < rule.domain_count; ++i) {
    std::string_view d = rule.lowered.substr(rule.domains[i].offset, rule.domains[i].length);
    if (d.starts_with('~')) {
      if (hostIsAtOrBelow(page, d.substr(1))) return false;
    } else {
      has_plain = true;
      plain_holds = plain_holds || hostIsAtOrBelow(page, d);
    }
  }
  return !has_plain || plain_holds;
}

}  // namespace

bool matchRuleView(const UrlRuleView& rule, RequestInfo& request) {
  if (!(rule.types & request.type())) return false;
  // A short list of pages is cheaper to test than the pattern, a long one dearer.
  constexpr uint32_t kFewDomains = 8;
  const bool domains = rule.flags & kRuleHasDomains;
  if (domains && rule.domain_count <= kFewDomains && !domainsHold(rule, request)) return false;
  std::string_view pattern = rule.lowered.substr(rule.pattern.offset, rule.pattern.length);
  if (rule.flags & kRuleRegex) {
    if (rule.regex == nullptr || !RE2::PartialMatch(request.url(), *rule.regex)) return false;
  } else if (rule.fixed_start != kNpos) {
    if (!matchPatternAt(pattern, request.url(), rule.fixed_start)) return false;
  } else if (!matchPattern(pattern, rule.flags, request.url())) {
    return false;
  }
  if (domains && rule.domain_count > kFewDomains && !domainsHold(rule, request)) return false;
  if ((rule.flags & kRuleThirdParty) && !request.isThirdParty()) return false;
  if ((rule.flags & kRuleFirstParty) && !request.isFirstParty()) return false;
  return true;
}

bool matchRule(const UrlRule& rule, std::string_view url, std::string_view host,
               std::string_view referer, RequestTypes type) {
  RequestInfo request(url, host, referer, type);
  return matchRuleView(viewOf(rule), request);
}

}  // namespace veltrisko
