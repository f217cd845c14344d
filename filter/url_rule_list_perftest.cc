// Rough figures for the rule engine on real lists and real requests: load
// time of an enciphered base, memory of the list, and the time of one
// decision (median, p99, max). Not a test; run by hand:
//   url_rule_list_perftest [requests.tsv.gz] [list.txt.gz ...]
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "filter/decision.h"
#include "filter/request_info.h"
#include "filter/rule_file.h"
#include "testing/temp_dir.h"
#include "tools/abp_convert.h"

using namespace veltrisko;
using Clock = std::chrono::steady_clock;

namespace {

// The list or request file at `path`, gzip-compressed or plain; "" when it cannot be read.
std::string readList(const std::string& path) {
  // readListFile gives either the text or an error; an unreadable file yields an empty string, so
  // a missing list adds nothing to the converter and a missing request file gives zero requests.
  Result<std::string> text = readListFile(path);
  return text.isOk() ? std::move(*text) : std::string();
}

// Resident set size of this process in kB, read from /proc/self/statm, whose first two fields are
// total and resident pages; 0 when the file cannot be opened or read.
long residentKb() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  // Pages to kB: 2500 resident pages of 4096 bytes give 2500 * 4096 / 1024 = 10000 kB.
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string requests_path = argc > 1 ? argv[1] : "/work/shared/bench/requests.tsv.gz";
  std::vector<std::string> lists;
  for (int i = 2; i < argc; ++i) lists.push_back(argv[i]);
  if (lists.empty()) {
    lists = {VT_SOURCE_DIR "/data/lists/easylist.txt.gz",
             VT_SOURCE_DIR "/data/lists/easyprivacy.txt.gz"};
  }

  AbpConverter converter;
  for (const std::string& path : lists) converter.addList(readList(path));
  std::vector<std::string> records = converter.records();
  Result<std::string> base = encipherBase(joinRecords(records), kDefaultUrlBaseKey);
  if (!base.isOk()) return 1;
  TempDir dir;
  dir.write(kBlockBaseFile, *base);

  {
    // The list built here from the records times parsing apart from indexing; it is released at
    // the closing brace, before the resident size is sampled, so the later memory growth counts
    // the loaded list alone.
    Clock::time_point a = Clock::now();
    UrlRuleListBuilder b;
    for (const std::string& r : records) b.addRecord(r);
    Clock::time_point m = Clock::now();
    std::shared_ptr<const UrlRuleList> l = b.build();
    printf("parse %.1f ms, index %.1f ms\n", micros(m - a) / 1000, micros(Clock::now() - m) / 1000);
  }
  long before_kb = residentKb();
  Clock::time_point t0 = Clock::now();
  // Reads back the base written above with the same key, so the time covers the whole load of an
  // enciphered file.
  RuleFileLoad load = loadRuleFile(dir.path(), kBlockBaseFile, kDefaultUrlBaseKey);
  Clock::duration load_time = Clock::now() - t0;
  long after_kb = residentKb();
  const UrlRuleList& list = *load.list;
  printf("records %zu, rules %zu, skipped %zu, fallback %zu, regex %zu\n", records.size(),
         list.size(), list.skippedCount(), list.fallbackCount(), list.regexCount());
  printf("load of %zu enciphered bytes: %.1f ms\n", base->size(), micros(load_time) / 1000);
  printf("list memory: %.2f MB counted, resident growth %.2f MB\n", list.memoryBytes() / 1048576.0,
         (after_kb - before_kb) / 1024.0);

  struct Request {
    std::string url, host, referer;
  };
  std::vector<Request> requests;
  std::string tsv = readList(requests_path);
  size_t pos = 0;
  while (pos < tsv.size()) {
    size_t eol = tsv.find('\n', pos);
    if (eol == std::string::npos) eol = tsv.size();
    std::string_view line(tsv.data() + pos, eol - pos);
    pos = eol + 1;
    // Each line is url, tab, referer; a line without a tab is all url with an empty referer. Both
    // are lowered and the host is taken from the lowered url.
    size_t tab = line.find('\t');
    size_t tab2 = line.find('\t', tab + 1);
    Request r;
    r.url = asciiLowered(line.substr(0, tab));
    r.referer =
        tab == std::string_view::npos ? "" : asciiLowered(line.substr(tab + 1, tab2 - tab - 1));
    r.host = std::string(urlHostName(r.url));
    requests.push_back(std::move(r));
  }

  FilterLists lists_snapshot;
  lists_snapshot.block_list = load.list;
  std::vector<double> times;
  times.reserve(requests.size());
  size_t blocked = 0;
  double cpu_us = 0;
  for (int pass = 0; pass < 2; ++pass) {  // the first pass warms caches and the suffix list
    // Cleared on each pass, so only the second pass's times, blocked count and CPU time are
    // reported.
    times.clear();
    blocked = 0;
    timespec cpu0, cpu1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    for (const Request& r : requests) {
      Clock::time_point s = Clock::now();
      Decision d = decideRequest(lists_snapshot, false, r.url, r.host, r.referer);
      times.push_back(micros(Clock::now() - s));
      blocked += d == Decision::kBlock;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    // Seconds and nanoseconds into microseconds: a difference of 1 s and -200000000 ns gives (1e9
    // - 2e8) / 1000 = 800000 us.
    cpu_us = ((cpu1.tv_sec - cpu0.tv_sec) * 1e9 + (cpu1.tv_nsec - cpu0.tv_nsec)) / 1000.0;
  }
  std::sort(times.begin(), times.end());
  double total = 0;
  for (double t : times) total += t;
  printf("requests %zu, blocked %zu\n", requests.size(), blocked);
  // Wall-clock figures suffer when other work shares the cores; the thread's
  // CPU time does not.
  printf("decision CPU time: mean %.3f us (with two clock reads each)\n", cpu_us / requests.size());
  // Percentiles from the sorted times: with 1000 requests the median is times[500] and p99 is
  // times[990].
  printf("decision: median %.3f us, p99 %.3f us, max %.1f us, mean %.3f us\n",
         times[times.size() / 2], times[times.size() * 99 / 100], times.back(),
         total / times.size());
  return 0;
}
