#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "filter/request_type.h"

namespace re2 {
class RE2;
}

namespace veltrisko {

class RequestInfo;

// A byte range inside a rule's lowered text.
struct TextSpan {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// Rule properties, as bits.
enum UrlRuleFlag : uint8_t {
  kRuleHasDomains = 1,    // a "domain=" option
  kRuleThirdParty = 2,    // "third-party"
  kRuleFirstParty = 4,    // "~third-party"
  kRuleImportant = 8,     // "important": exception rules do not lift it
  kRuleHostAnchor = 16,   // began with "||": the pattern starts at a host label
  kRuleStartAnchor = 32,  // began with one "|": the pattern starts the url
  kRuleRegex = 64,        // the pattern carries "{", "}" or "\": matched by a regular expression
  kRuleException = 128,   // began with "@@": lets a request that a block rule matched pass
};

// One parsed rule: `pattern` or `pattern$options`, either one preceded by
// "@@" for an exception rule.
//
// The pattern language: "*" any run of bytes, "^" one separator byte (not a
// letter, digit, "." or "%") or the end of the url, "|" the end of the url,
// anything else itself, compared without regard to ASCII letter case. A
// leading "||" anchors the pattern at the start of the url's host or after any
// dot inside it (scheme http or https); a leading single "|" anchors it at the
// start of the url.
//
// Options, separated by ",": "third-party" and "~third-party"; "domain=" with
// entries separated by "|", each possibly negated by "~"; "important"; the
// type words of ruleTypeOfWord ("script", "image", "xmlhttprequest", ...), and
// each of them negated by "~". Other options are ignored. Types name what the
// rule applies to; without any, a rule applies to every type but a top-level
// page, which only rules that name "document" block, or a host rule with
// nothing else ("||ads.site^"). An exception rule without types applies to
// every type.
struct UrlRule {
  std::string text;               // the record as stored
  std::string lowered;            // text with A-Z lowered; `pattern` and `domains` index into it
  TextSpan pattern;               // without the anchor and the options
  std::vector<TextSpan> domains;  // "domain=" entries, each possibly starting with "~"
  uint8_t flags = 0;
  RequestTypes types = 0;                 // what the rule applies to
  std::shared_ptr<const re2::RE2> regex;  // compiled pattern of a kRuleRegex rule

  std::string_view patternText() const {
    return std::string_view(lowered).substr(pattern.offset, pattern.length);
  }
  std::string_view domain(size_t i) const {
    return std::string_view(lowered).substr(domains[i].offset, domains[i].length);
  }
  bool hasDomains() const { return flags & kRuleHasDomains; }
  bool thirdParty() const { return flags & kRuleThirdParty; }
  bool firstParty() const { return flags & kRuleFirstParty; }
  bool important() const { return flags & kRuleImportant; }
  bool exception() const { return flags & kRuleException; }
  bool anchored() const { return flags & kRuleHostAnchor; }
};

// Parses one rule text. Fails (kInvalidArgument) only for a pattern with
// regular-expression syntax that does not compile.
Result<UrlRule> parseRule(std::string_view text);

// The parts of parseRule that need no storage of their own: returns the
// rule's flags, sets `pattern` and `types` and appends the "domain=" entries
// to `domains` (all as byte ranges of `text`, which lowering does not move).
// kRuleRegex is set but the expression is not compiled: see compileRuleRegex.
uint8_t parseRuleParts(std::string_view text, TextSpan& pattern, std::vector<TextSpan>& domains,
                       RequestTypes& types);

// The compiled expression of a kRuleRegex rule's lowered pattern, or the
// kInvalidArgument status of one that does not compile.
Result<std::shared_ptr<const re2::RE2>> compileRuleRegex(std::string_view pattern, uint8_t flags);

// Whether the rule holds for the request. url, host and referer are lower-case
// (the url as built from the request, host the Host value, referer the whole
// Referer value or empty); the type as RequestInfo takes it. An exception
// rule holds as a block rule would: what it does with that is the list's.
bool matchRule(const UrlRule& rule, std::string_view url, std::string_view host,
               std::string_view referer, RequestTypes type = 0);

// The parts of a rule that matching reads, wherever the rule is stored.
struct UrlRuleView {
  std::string_view lowered;
  TextSpan pattern;
  const TextSpan* domains = nullptr;
  uint32_t domain_count = 0;
  uint8_t flags = 0;
  RequestTypes types = kTypesAll;
  const re2::RE2* regex = nullptr;
  // Where in the url the pattern must start, when the place of the token that
  // found the rule fixes it (no "*" before the token). The caller has already
  // checked that an anchored rule may start there.
  size_t fixed_start = std::string_view::npos;
};

UrlRuleView viewOf(const UrlRule& rule);
bool matchRuleView(const UrlRuleView& rule, RequestInfo& request);

// The pattern alone against a lower-case url (no options).
bool matchPattern(std::string_view pattern, uint8_t flags, std::string_view url);

// The pattern of an unanchored rule whose first piece starts exactly at `start`.
bool matchPatternAt(std::string_view pattern, std::string_view url, size_t start);

// The regular expression (RE2 syntax, to be compiled case-insensitively over
// Latin-1 bytes) that has the same meaning as the pattern with these anchor flags.
std::string patternRegexSource(std::string_view pattern, uint8_t flags);

// How common a byte is in urls, as a rank: separators and digits highest,
// then letters from the most to the least frequent; 0 for any other byte.
uint8_t urlByteCommonness(char c);

// Whether a byte is a separator for "^".
inline bool isSeparatorByte(char c) {
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '%');
}

}  // namespace veltrisko
