// Loading URL bases from bytes. The first byte picks the path: the bytes as an
// enciphered file, the bytes enciphered first (so the record text itself is
// exercised through the block logic), or the bytes as a plain user file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter/rule_file.h"
#include "filter/url_rule_list.h"

using namespace veltrisko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  UrlRuleListBuilder builder;
  switch (data[0] % 3) {
    case 0:
      (void)readEncipheredBase(bytes, kDefaultUrlBaseKey, builder);
      break;
    case 1: {
      Result<std::string> enciphered = encipherBase(bytes, kDefaultUrlBaseKey);
      if (enciphered.isOk()) (void)readEncipheredBase(*enciphered, kDefaultUrlBaseKey, builder);
      break;
    }
    default:
      (void)readUserBase(bytes, builder);
      break;
  }
  std::shared_ptr<const UrlRuleList> list = builder.build();
  (void)matchRuleList(*list, "http://ads.example.com/banner/ad.js?x=1", "ads.example.com",
                      "http://news.example.org/");
  for (size_t i = 0; i < list->size(); ++i) (void)list->ruleText(i);
  return 0;
}
