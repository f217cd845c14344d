/*
 * Resolves the page's method names to fixed DISPIDs and runs calls through the MethodTable the
 * families fill. GetIDsOfNames and Invoke check the interface id and flags, then defer to
 * LookupBridgeMethod and InvokeBridgeMethod, which turn unknown names, unfilled DISPIDs and
 * throwing methods into error codes.
 */
#include "bridge/dispatch.h"

#include <algorithm>

namespace veltrisko::bridge {
namespace {

// my_sendTruePath keeps its number in the name table, but no method ever
// answers it.
constexpr int kSendTruePathDispId = dispidOf(u"my_sendTruePath");

}  // namespace

bool InterfaceId::isNull() const {
  // Null means all 16 bytes are zero.
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::span<const MethodName> bridgeMethodNames() { return kBridgeMethodNames; }

int LookupBridgeMethod(std::u16string_view name) {
  if (name == kWriteFileMethod.name) return kWriteFileMethod.dispid;
  for (const MethodName& m : kBridgeMethodNames)
    if (m.name == name) return m.dispid;
  // 0 can mean unknown because DISPIDs start at 1.
  return 0;
}

std::u16string_view bridgeMethodName(int dispid) {
  if (dispid == kWriteFileMethod.dispid) return kWriteFileMethod.name;
  for (const MethodName& m : kBridgeMethodNames)
    if (m.dispid == dispid) return m.name;
  return {};
}

HResult Dispatcher::GetIDsOfNames(const InterfaceId& iid, std::span<const std::u16string> names,
                                  int* dispids) const {
  if (!iid.isNull()) return kDispEUnknownInterface;
  if (names.empty()) return kDispEUnknownName;
  int dispid = LookupBridgeMethod(names[0]);
  if (dispid == 0) return kDispEUnknownName;
  // A null dispids still succeeds; the caller then only learns the name exists.
  if (dispids != nullptr) dispids[0] = dispid;
  return kSOk;
}

HResult Dispatcher::Invoke(int dispid, const InterfaceId& iid, uint16_t flags, const CallArgs& args,
                           BridgeResult* result) const {
  if (!iid.isNull()) return kDispEUnknownInterface;
  // Only the four low flag bits may be set: 0x3 (method and property get together) passes, 0x10 is
  // refused.
  if ((flags & 0xFFF0) != 0) return kEInvalidArg;
  // Method call, property read and property write are not told apart: each
  // runs the method.
  BridgeResult scratch;
  BridgeResult& out = result != nullptr ? *result : scratch;
  out.clear();
  return InvokeBridgeMethod(dispid, args, out) ? kSOk : kDispEMemberNotFound;
}

bool Dispatcher::InvokeBridgeMethod(int dispid, const CallArgs& args, BridgeResult& result) const {
  if (dispid < 1 || dispid > kMaxDispId) return false;
  // Refused even if a family filled its entry.
  if (dispid == kSendTruePathDispId) return false;
  if (table_ == nullptr) return false;
  auto it = table_->find(dispid);
  // An empty std::function counts as no method.
  if (it == table_->end() || !it->second) return false;
  try {
    it->second(args, result);
  } catch (...) {
    // The method ended early; whatever it stored before stays in the result.
    return false;
  }
  return true;
}

bool getLastInt32Args(const CallArgs& args, size_t count, std::vector<int32_t>& out) {
  if (args.size() < count) return false;
  std::vector<int32_t> values;
  values.reserve(count);
  // Takes the trailing arguments: five arguments with count 2 read indexes 3 and 4.
  for (size_t i = args.size() - count; i < args.size(); ++i) {
    if (!args[i].isInt32()) return false;
    values.push_back(args[i].int32());
  }
  // out changes only on success; count 0 yields true and an empty vector.
  out = std::move(values);
  return true;
}

}  // namespace veltrisko::bridge
