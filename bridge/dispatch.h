#pragma once

// The dispatch side of window.external: method names and their DISPIDs, and
// the GetIDsOfNames/Invoke pair through which every call of the page passes.
//
// The names and numbers are part of the page's interface and never change.
// The methods themselves come from the families, which fill one MethodTable
// (registerXxxMethods(MethodTable&, deps)); a DISPID of the name table that no
// family has filled answers like an unassigned one.
//
// Called on: UI thread only (the dispatcher keeps no state of its own beyond
// the table pointer, and the methods it runs belong to that thread).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bridge/bridge_types.h"

namespace veltrisko::bridge {

// Result codes of the dispatch interface, with their platform values.
using HResult = uint32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kENotImpl = 0x80004001;
inline constexpr HResult kEInvalidArg = 0x80070057;
inline constexpr HResult kDispEUnknownInterface = 0x80020001;
inline constexpr HResult kDispEMemberNotFound = 0x80020003;
inline constexpr HResult kDispEUnknownName = 0x80020006;

// Invoke flags as the page's engine sets them.
inline constexpr uint16_t kDispatchMethod = 0x1;
inline constexpr uint16_t kDispatchPropertyGet = 0x2;
inline constexpr uint16_t kDispatchPropertyPut = 0x4;
inline constexpr uint16_t kDispatchPropertyPutRef = 0x8;

// DISPIDs run from 1 to this number.
inline constexpr int kMaxDispId = 91;

// The interface id argument of GetIDsOfNames and Invoke; only the null id is
// accepted.
struct InterfaceId {
  std::array<uint8_t, 16> bytes{};
  bool isNull() const;
};

struct MethodName {
  std::u16string_view name;
  int dispid;
};

// The fixed name table (without "my_writeFile", which the lookup checks
// before it), in table order.
std::span<const MethodName> bridgeMethodNames();

// DISPID of a method name, compared exactly (case-sensitive, whole text);
// 0 for an unknown name. "my_writeFile" is 1.
int LookupBridgeMethod(std::u16string_view name);

// Name of a DISPID, or an empty view when the number has no name.
std::u16string_view bridgeMethodName(int dispid);

class Dispatcher {
 public:
  // `table` must outlive the dispatcher; it may be filled after construction.
  explicit Dispatcher(const MethodTable* table) : table_(table) {}

  // Looks up names[0] only; further names are ignored. On success writes the
  // DISPID into dispids[0]. An empty `names` is an unknown name.
  HResult GetIDsOfNames(const InterfaceId& iid, std::span<const std::u16string> names,
                        int* dispids) const;

  // Runs the method of `dispid` with `args` (page order). `result` may be
  // null: the method then writes into a scratch result that is dropped. The
  // result is cleared before the method runs.
  HResult Invoke(int dispid, const InterfaceId& iid, uint16_t flags, const CallArgs& args,
                 BridgeResult* result) const;

  // true when the call was handled: the DISPID is in range, has a method, and
  // the method ran to its end without an exception.
  bool InvokeBridgeMethod(int dispid, const CallArgs& args, BridgeResult& result) const;

 private:
  const MethodTable* table_;
};

// The last `count` arguments, each a 32-bit whole number, in page order
// (my_resize takes the last two, my_moveWindow the last four). false when
// fewer than `count` arguments are given or one of those used is not an
// int32 (a fractional number, a text, a boolean...).
bool getLastInt32Args(const CallArgs& args, size_t count, std::vector<int32_t>& out);

}  // namespace veltrisko::bridge
