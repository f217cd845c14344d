#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace veltrisko {

// `veltrisko-rules`: builds, shows and tries URL bases.
//
//   build [--plain] [--allow] [--key HEX] -o OUT LIST...
//       Converts Adblock Plus lists (plain or gzip) into a base: enciphered (".dat.enc") or, with
//       --plain, plain record text (as a "_user.dat" file). Kept and skipped counts go to `err`.
//       With --allow the base is an allow base: the lists' "@@" rules, which is how allow lists
//       are published, become plain allow entries (see BaseRole).
//   decrypt [--key HEX] FILE
//       Prints the records of an enciphered base, one per line, as the program loads them.
//   match --block FILE [--allow FILE] [--exceptions FILE] [--good-ads] [--key HEX]
//       Reads "url<TAB>referer<TAB>type<TAB>site" lines from `in` (all but the url optional; see
//       parseMatchLine) and writes "block" or "pass" per line to `out`.
//       A FILE whose name ends in ".enc" is an enciphered base (its "_user.dat" file beside it is
//       read too, as the program does; a damaged one loads as empty, with a warning, and its user
//       file still counts); any other FILE is plain record text. --exceptions names a file in the
//       format of white_list_antibanner.txt; --good-ads consults the allow list.
//   publish --out DIR [--version N] [--allow LIST]... LIST...
//       Writes the vendor server's static folder (rules_publish.h).
//
// Returns the exit status: 0 done, 1 bad data or files, 2 bad command line. Every error is one
// line on `err` starting with "veltrisko-rules: ".
inline constexpr int kRulesExitData = 1;
inline constexpr int kRulesExitUsage = 2;
int runRulesTool(const std::vector<std::string>& args, std::FILE* in, std::FILE* out,
                 std::FILE* err);

}  // namespace veltrisko
