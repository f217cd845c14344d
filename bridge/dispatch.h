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
// before it), in table order. These numbers are the one place where a DISPID
// is written down; the families name their methods through dispidOf().
inline constexpr MethodName kBridgeMethodNames[] = {
    {u"my_readFile", 2},
    {u"my_isFileExist", 3},
    {u"my_deleteFile", 4},
    {u"my_getInnerString", 7},
    {u"my_getModuleFileName", 8},
    {u"my_run", 9},
    {u"my_isProcessExist", 11},
    {u"my_killProcess", 12},
    {u"my_setRegistry", 13},
    {u"my_getRegistry", 14},
    {u"my_about", 15},
    {u"my_exit", 16},
    {u"my_expandPath", 17},
    {u"my_download", 18},
    {u"my_getCMDLine", 23},
    {u"my_showWindow", 26},
    {u"my_hideWindow", 27},
    {u"my_WindowBorderRemove", 28},
    {u"my_isVisible", 29},
    {u"my_resize", 30},
    {u"my_getPanelStartHeight", 31},
    {u"my_renameFile", 33},
    {u"my_apiVersion", 34},
    {u"my_dbOpen", 41},
    {u"my_dbClose", 42},
    {u"my_dbExec", 43},
    {u"my_fileToBase64", 44},
    {u"my_stringToBase64", 45},
    {u"my_base64ToFile", 46},
    {u"my_base64ToString", 47},
    {u"my_folderDialog", 48},
    {u"my_closeWindow", 50},
    {u"my_unZipToFolder", 51},
    {u"my_getHashKey", 52},
    {u"my_getXMLHTTPRequest", 53},
    {u"my_createDirectory", 54},
    {u"my_isAdmin", 56},
    {u"my_getUniqNumber", 57},
    {u"my_copyFile", 58},
    {u"my_delRegistryVal", 59},
    {u"my_delRegistryKey", 60},
    {u"my_setRegistryDw", 61},
    {u"my_getRegistryTree", 62},
    {u"my_sendTruePath", 63},
    {u"my_getActiveSid", 64},
    {u"my_runAsUser", 65},
    {u"my_getRegistryValueForKey", 66},
    {u"my_runAndWait", 67},
    {u"my_getRegistryDw", 68},
    {u"my_GetTrafficIO", 70},
    {u"api_showTrayIcon", 71},
    {u"my_GetCountBlockURL", 72},
    {u"my_addExeptionList", 73},
    {u"my_deleteExeptionList", 74},
    {u"my_getFilePath", 75},
    {u"my_GetCountAntifishURL", 76},
    {u"my_GetCountAntifishBlockURL", 77},
    {u"api_changeTrayIcon", 79},
    {u"api_deleteTrayIcon", 80},
    {u"api_displayBalloon", 81},
    {u"api_hideBalloon", 82},
    {u"installDriver", 83},
    {u"my_runUpdate", 84},
    {u"api_sendMessage", 85},
    {u"getErrorCode", 86},
    {u"sendCopyText", 87},
    {u"my_refresh", 89},
    {u"my_moveWindow", 90},
    {u"my_updateOptions", 91},
};

inline constexpr MethodName kWriteFileMethod = {u"my_writeFile", 1};

// The fixed name table.
std::span<const MethodName> bridgeMethodNames();

// The DISPID of a method name, at compile time: a name that is not in the
// table does not compile. Families fill the MethodTable with it
// (table[dispidOf(u"my_readFile")] = ...).
consteval int dispidOf(std::u16string_view name) {
  if (name == kWriteFileMethod.name) return kWriteFileMethod.dispid;
  for (const MethodName& m : kBridgeMethodNames)
    if (m.name == name) return m.dispid;
  throw "not a method name of window.external";
}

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
