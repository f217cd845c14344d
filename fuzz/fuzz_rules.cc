// parseRule and matching on fuzzer-made rules and urls. The input holds rules,
// one a line, then an empty line, then requests as "url<TAB>referer" lines.
// Besides crashes, it checks that the indexed list finds a match exactly when
// one of its rules, tried in turn, holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "filter/request_info.h"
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
    size_t tab = line.find('\t');
    std::string url = asciiLowered(line.substr(0, tab));
    std::string referer = tab == std::string_view::npos ? "" : asciiLowered(line.substr(tab + 1));
    std::string_view host = urlHostName(url);
    bool any = false;
    for (const UrlRule& rule : rules) any = any || matchRule(rule, url, host, referer);
    if (any != matchRuleList(*list, url, host, referer)) abort();
  }
  return 0;
}
