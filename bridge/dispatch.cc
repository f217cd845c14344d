#include "bridge/dispatch.h"

#include <algorithm>

namespace veltrisko::bridge {
namespace {

// Table order matters only for the lookup's first-match rule; the names are
// all distinct.
constexpr MethodName kMethodNames[] = {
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

constexpr std::u16string_view kWriteFileName = u"my_writeFile";
constexpr int kWriteFileDispId = 1;

// my_sendTruePath keeps its number in the name table, but no method ever
// answers it.
constexpr int kSendTruePathDispId = 63;

}  // namespace

bool InterfaceId::isNull() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::span<const MethodName> bridgeMethodNames() { return kMethodNames; }

int LookupBridgeMethod(std::u16string_view name) {
  if (name == kWriteFileName) return kWriteFileDispId;
  for (const MethodName& m : kMethodNames)
    if (m.name == name) return m.dispid;
  return 0;
}

std::u16string_view bridgeMethodName(int dispid) {
  if (dispid == kWriteFileDispId) return kWriteFileName;
  for (const MethodName& m : kMethodNames)
    if (m.dispid == dispid) return m.name;
  return {};
}

HResult Dispatcher::GetIDsOfNames(const InterfaceId& iid, std::span<const std::u16string> names,
                                  int* dispids) const {
  if (!iid.isNull()) return kDispEUnknownInterface;
  if (names.empty()) return kDispEUnknownName;
  int dispid = LookupBridgeMethod(names[0]);
  if (dispid == 0) return kDispEUnknownName;
  if (dispids != nullptr) dispids[0] = dispid;
  return kSOk;
}

HResult Dispatcher::Invoke(int dispid, const InterfaceId& iid, uint16_t flags, const CallArgs& args,
                           BridgeResult* result) const {
  if (!iid.isNull()) return kDispEUnknownInterface;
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
  if (dispid == kSendTruePathDispId) return false;
  if (table_ == nullptr) return false;
  auto it = table_->find(dispid);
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
  for (size_t i = args.size() - count; i < args.size(); ++i) {
    if (!args[i].isInt32()) return false;
    values.push_back(args[i].int32());
  }
  out = std::move(values);
  return true;
}

}  // namespace veltrisko::bridge
