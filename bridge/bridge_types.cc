/*
 * Helpers for bridge methods: checking for exactly N string arguments, and filling a result with
 * text.
 */
#include "bridge/bridge_types.h"

#include "base/text.h"

namespace veltrisko::bridge {

bool getStringArgs(const CallArgs& args, size_t count, std::vector<std::u16string>& out) {
  if (args.size() != count) return false;
  for (const Variant& v : args)
    if (!v.isString()) return false;
  // out is cleared only after every argument passes, so a refused call leaves it untouched.
  out.clear();
  out.reserve(count);
  for (const Variant& v : args) out.push_back(v.string());
  return true;
}

void setStringResult(BridgeResult& result, std::u16string_view text) {
  // Drops any object from an earlier answer, so the result holds text alone.
  result.clear();
  result.kind = BridgeResult::Kind::kText;
  result.text.assign(text);
}

void setStringResultUtf8(BridgeResult& result, std::string_view utf8) {
  setStringResult(result, utf8ToUtf16(utf8));
}

void setBoolResult(BridgeResult& result, bool flag) {
  setStringResult(result, flag ? u"true" : u"false");
}

}  // namespace veltrisko::bridge
