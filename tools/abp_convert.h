#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/status.h"

namespace veltrisko {

// Why a filter-list line did not become a record of the rule language.
enum class SkipReason {
  kNone,           // kept
  kComment,        // blank line, "!" comment or "[Adblock ...]" header
  kElementHiding,  // "##", "#@#", "#?#", "#$#" and other cosmetic rules
  kException,      // "@@" rules: the rule language has no exceptions
  kRegex,          // "/.../" regular-expression rules
  kHashSign,       // "#" separates records, so no record may contain it
  kBadText,        // bytes outside printable ASCII, or a space
  kTooLong,        // longer than a record may be
  kPipeInside,     // "|" inside the pattern means the end of the URL to us
  kRegexChar,      // "{", "}" or "\" keep a regular-expression meaning to us
  kDollarInside,   // "$" inside the pattern would start the options to us
  kMatchesAll,     // nothing left to match on but an empty pattern
  kOption,         // an option the language lacks whose loss changes the meaning
  kBadDomain,      // a "domain=" entry that is empty, a wildcard or a regular expression
  kBadFilter,      // a "badfilter" rule, or a rule that one of them disables
  kDuplicate,      // the same record came from an earlier line
};

// Short label for counts and messages: "comment", "exception", "option", ...
std::string_view skipReasonName(SkipReason reason);

// The outcome for one filter-list line.
struct AbpLine {
  SkipReason reason = SkipReason::kNone;
  std::string record;   // the rule text when kept
  std::string pattern;  // its parts: the pattern with its anchors,
  std::string flags;    // "third-party", "script", "~script" joined by ",",
  std::string domains;  // and the "domain=" value
  std::string option;   // for kOption: the offending option's name, as written, lower-cased
  bool kept() const { return reason == SkipReason::kNone; }
};

// The longest record the rule base may hold.
inline constexpr std::size_t kMaxRecordLength = 4095;

// Converts one line of an Adblock Plus filter list to one rule of the rule language, keeping the
// meaning the list gives it:
//   - the pattern is lower-cased (lists match without regard to case, and the engine lower-cases
//     the URL); "||", a leading or trailing "|", "*" and "^" keep their form;
//   - "third-party"/"3p" → "third-party", "script" → "script", "~script" → "~script",
//     "domain="/"from=" → "domain=" with lower-cased entries; "important" is dropped (the base has
//     no exceptions for it to override);
//   - every other option (resource types, "~third-party", "match-case", "redirect", "csp", ...)
//     narrows or changes what the rule matches, so the line is skipped.
AbpLine convertAbpLine(std::string_view line);

// A record from its parts (see AbpLine).
std::string formatRecord(std::string_view pattern, std::string_view flags,
                         std::string_view domains);

// Kept and skipped counts of a conversion.
struct AbpStats {
  std::size_t lines = 0;
  std::size_t kept = 0;
  std::size_t narrowed = 0;                    // kept rules that exceptions limited to fewer pages
  std::map<std::string, std::size_t> skipped;  // reason label (options: "option popup") → count

  std::size_t skippedTotal() const;
  // One line per reason: "kept N", "narrowed by exceptions N", then "skipped <label> N" in label
  // order.
  std::string report() const;
};

// Converts whole lists: removes the rules that a "badfilter" rule disables, drops repeated
// records, and lets "@@" exception rules narrow the block rules they carve holes in. The rule
// language has no exceptions, so a block rule "||h^..." with an exception "@@||h/path$domain=d"
// (or one below h) gains "~d" in its "domain=" option: it no longer holds on the pages where the
// exception lets requests through. An exception without a "domain=" condition leaves the block
// rule as it is (the language cannot cut a path out of a rule; dropping the rule would pass all of
// the host's requests). Add every list first, then take the records.
class AbpConverter {
 public:
  void addList(std::string_view text);

  // The records in list order.
  std::vector<std::string> records() const;
  AbpStats stats() const;

 private:
  struct Kept {
    std::string line;  // the source line, trimmed
    AbpLine rule;
  };
  // An exception's host ("||host...") and the page domains it is limited to.
  struct Exception {
    std::string host;
    std::vector<std::string> pages;
  };
  void addException(std::string_view line);
  // The records, each with the rule it came from (nullptr for dropped ones), and the counts.
  std::vector<std::string> convert(AbpStats* stats) const;

  std::vector<Kept> kept_;
  std::vector<Exception> exceptions_;
  std::unordered_set<std::string> disabled_;  // source lines named by "badfilter" rules
  AbpStats stats_;
};

// The record text of a base: records separated by "#".
std::string joinRecords(const std::vector<std::string>& records);

// Reads a filter list, gzip-compressed or plain.
Result<std::string> readListFile(const std::string& path);

}  // namespace veltrisko
