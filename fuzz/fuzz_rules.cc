// parseRule and matching on fuzzer-made rules and urls. The input holds rules
// (types and their negations, "~third-party", "important", "@@" exception
// rules among them), one a line, then an empty line, then requests as
// "url<TAB>referer<TAB>Sec-Fetch-Dest<TAB>Sec-Fetch-Mode<TAB>Sec-Fetch-Site"
// lines (every field after the url may be left out). Besides crashes, it
// checks that the indexed list blocks exactly when its rules, tried in turn,
// do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "filter/request_info.h"
#include "filter/request_type.h"
#include "filter/url_rule.h"
#include "filter/url_rule_list.h"

using namespace veltrisko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find("\n\n");
  std::string_view rules_text = input.substr(0, split);
  std::string_view requests = split == std::string_view::npos ? "" : input.substr(split + 2);

  std::vector<UrlRule> rules;
  UrlRuleListBuilder builder;
  size_t pos = 0;
  while (pos <= rules_text.size() && rules.size() < 64) {
    size_t eol = rules_text.find('\n', pos);
    if (eol == std::string_view::npos) eol = rules_text.size();
    std::string_view line = rules_text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    Result<UrlRule> rule = parseRule(line);
    if (!rule.isOk()) continue;
    builder.add(*rule);
    rules.push_back(std::move(rule).value());
  }
  std::shared_ptr<const UrlRuleList> list = builder.build();

  pos = 0;
  int checked = 0;
  while (pos <= requests.size() && checked++ < 16) {
    size_t eol = requests.find('\n', pos);
    if (eol == std::string_view::npos) eol = requests.size();
    std::string_view line = requests.substr(pos, eol - pos);
    pos = eol + 1;
    std::string_view fields[5];
    for (std::string_view& field : fields) {
      size_t tab = line.find('\t');
      field = line.substr(0, tab);
      line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    }
    std::string url = asciiLowered(fields[0]);
    std::string referer = asciiLowered(fields[1]);
    std::string_view host = urlHostName(url);
    FetchHeaders headers;
    headers.dest = fields[2];
    headers.mode = fields[3];
    const RequestTypes type = requestTypeOfHeaders(headers);
    const FetchSite site = fetchSiteOf(fields[4]);
    RequestInfo plain(url, host, referer, type, site);
    RequestInfo indexed(url, host, referer, type, site);
    if (matchRulesOneByOne(rules, plain) != list->match(indexed)) abort();
  }
  return 0;
}
