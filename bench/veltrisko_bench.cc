// veltrisko-bench: the rule engine on real filter lists and real browser requests.
//
//   veltrisko-bench --lists A.txt.gz,B.txt.gz --requests R.tsv.gz [--decisions FILE]
//                   [--explain FILE]
//
// Converts the lists as `veltrisko-rules build` does, enciphers them into a URL base in a
// temporary folder, loads it with loadRuleFile (build_ms) and decides every request
// (url<TAB>source url<TAB>type; the source url is the referer, the type is announced as a
// browser announces it: the Sec-Fetch-Dest and Sec-Fetch-Mode headers it sends for such a
// request), timing each decision. --decisions writes one character per request, '1' blocked and
// '0' passed, in input order; --explain writes "line<TAB>rule" for every blocked request and
// "line<TAB>rule<TAB>lifted by<TAB>exception" for every request an exception rule let pass (not
// timed: it decides again). The last line is "RESULT {json}".
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "filter/decision.h"
#include "filter/request_info.h"
#include "filter/request_type.h"
#include "filter/rule_file.h"
#include "testing/temp_dir.h"
#include "tools/abp_convert.h"
#include "tools/match_input.h"

namespace veltrisko {
namespace {

struct Request {
  std::string url;
  std::string host;
  std::string referer;
  FetchHeaders headers;
  std::string_view site;  // Sec-Fetch-Site
};

// What a browser sends for each type of the request file (Chrome's resource types).
FetchHeaders announcedHeaders(std::string_view type) {
  struct Announced {
    std::string_view type, dest, mode;
  };
  static constexpr Announced kAnnounced[] = {
      {"document", "document", "navigate"},
      {"image", "image", "no-cors"},
      {"script", "script", "no-cors"},
      {"stylesheet", "style", "no-cors"},
      {"font", "font", "cors"},
      {"xhr", "empty", "cors"},
      {"fetch", "empty", "cors"},
      {"media", "video", "no-cors"},
      {"texttrack", "track", "cors"},
      {"manifest", "manifest", "cors"},
      {"websocket", "websocket", "websocket"},
      // Beacons, pings and prefetches.
      {"other", "empty", "no-cors"},
  };
  FetchHeaders headers;
  for (const Announced& a : kAnnounced) {
    if (a.type == type) {
      headers.dest = a.dest;
      headers.mode = a.mode;
    }
  }
  return headers;
}

double residentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "veltrisko-bench: %s\n", message.c_str());
  return 1;
}

std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int run(int argc, char** argv) {
  std::string lists_arg, requests_path, decisions_path, explain_path;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 < argc && a == "--lists") {
      lists_arg = argv[++i];
    } else if (i + 1 < argc && a == "--requests") {
      requests_path = argv[++i];
    } else if (i + 1 < argc && a == "--decisions") {
      decisions_path = argv[++i];
    } else if (i + 1 < argc && a == "--explain") {
      explain_path = argv[++i];
    } else {
      return fail(
          "usage: veltrisko-bench --lists A.txt.gz,B.txt.gz --requests R.tsv.gz "
          "[--decisions FILE] [--explain FILE]");
    }
  }
  if (lists_arg.empty() || requests_path.empty()) return fail("--lists and --requests are needed");

  // Requests first, lower-cased as the filter's request view has them.
  std::vector<Request> requests;
  {
    Result<std::string> text = readListFile(requests_path);
    if (!text.isOk()) return fail(text.status().message());
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.empty()) continue;
      size_t tab = line.find('\t');
      std::string_view url = line.substr(0, tab);
      std::string_view source;
      std::string_view type;
      if (tab != std::string_view::npos) {
        source = line.substr(tab + 1);
        size_t type_tab = source.find('\t');
        if (type_tab != std::string_view::npos) type = source.substr(type_tab + 1);
        source = source.substr(0, type_tab);
      }
      // A browser sends no Referer from a page that is not http(s) (an about:blank frame, a
      // blob: document) or when no page is known; the file does not say which site made such a
      // request, and it is announced as cross-site, as the reference engine takes it.
      std::string_view site;
      if (!source.starts_with("http://") && !source.starts_with("https://")) {
        source = {};
        site = "cross-site";
      }
      requests.push_back({asciiLowered(url), asciiLowered(urlHostAndPort(url)),
                          asciiLowered(source), announcedHeaders(type), site});
    }
  }

  // The base, written where loadRuleFile looks for it.
  TempDir folder;
  size_t records = 0;
  {
    Result<BuiltBase> built =
        buildUrlBase(splitComma(lists_arg), BaseRole::kBlock, &kDefaultUrlBaseKey);
    if (!built.isOk()) return fail(built.status().message());
    records = built->records;
    folder.write(kBlockBaseFile, built->bytes);
  }
  // Freed conversion memory goes back to the system so that it does not hide the lists' own.
  ::malloc_trim(0);
  const double rss_before = residentMb();
  auto load_start = std::chrono::steady_clock::now();
  RuleFileLoad load = loadRuleFile(folder.path(), kBlockBaseFile, kDefaultUrlBaseKey);
  auto load_end = std::chrono::steady_clock::now();
  ::malloc_trim(0);
  const double rss_after = residentMb();
  if (!load.base_status.isOk()) return fail(load.base_status.toString());

  FilterLists lists;
  lists.block_list = load.list;

  std::vector<double> micros(requests.size());
  std::string decisions(requests.size(), '0');
  size_t blocked = 0;
  auto all_start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    auto start = std::chrono::steady_clock::now();
    RequestInfo request(r.url, r.host, r.referer, requestTypeOfHeaders(r.headers),
                        fetchSiteOf(r.site));
    Decision d = decideRequest(lists, false, request);
    auto end = std::chrono::steady_clock::now();
    micros[i] = std::chrono::duration<double, std::micro>(end - start).count();
    if (d == Decision::kBlock) {
      decisions[i] = '1';
      ++blocked;
    }
  }
  auto all_end = std::chrono::steady_clock::now();

  if (!decisions_path.empty()) {
    std::ofstream out(decisions_path, std::ios::binary);
    out << decisions;
    if (!out) return fail("cannot write " + decisions_path);
  }

  if (!explain_path.empty()) {
    std::ofstream out(explain_path, std::ios::binary);
    for (size_t i = 0; i < requests.size(); ++i) {
      const Request& r = requests[i];
      RequestInfo request(r.url, r.host, r.referer, requestTypeOfHeaders(r.headers),
                          fetchSiteOf(r.site));
      RuleMatch found = lists.block_list->findMatch(request);
      if (!found.rule) continue;
      out << i << '\t' << lists.block_list->ruleText(*found.rule);
      if (found.exception) out << "\tlifted by\t" << lists.block_list->ruleText(*found.exception);
      out << '\n';
    }
    if (!out) return fail("cannot write " + explain_path);
  }

  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  auto percentile = [&sorted](double p) {
    if (sorted.empty()) return 0.0;
    size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[at];
  };
  double sum = 0;
  for (double m : micros) sum += m;
  const double mean = micros.empty() ? 0.0 : sum / static_cast<double>(micros.size());

  std::fprintf(stderr,
               "veltrisko-bench: %zu records written, %zu rules loaded (%zu exceptions, %zu "
               "dropped, %zu in the fallback buckets, %zu regular expressions)\n",
               records, load.list->size(), load.list->exceptionCount(), load.list->skippedCount(),
               load.list->fallbackCount(), load.list->regexCount());
  std::printf(
      "RESULT {\"requests\": %zu, \"blocked\": %zu, \"mean_us\": %.3f, \"median_us\": %.3f, "
      "\"p99_us\": %.3f, \"total_s\": %.3f, \"build_ms\": %.1f, \"rss_mb\": %.1f, "
      "\"engine_mb\": %.1f}\n",
      requests.size(), blocked, mean, percentile(0.5), percentile(0.99),
      std::chrono::duration<double>(all_end - all_start).count(),
      std::chrono::duration<double, std::milli>(load_end - load_start).count(), residentMb(),
      rss_after - rss_before);
  return 0;
}

}  // namespace
}  // namespace veltrisko

int main(int argc, char** argv) { return veltrisko::run(argc, argv); }
