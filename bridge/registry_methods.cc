/*
 * Serves the registry methods of window.external against a RegistryStore. Each method checks its
 * string arguments, resolves the root name and path into a hive and path through OpenBridgeKey,
 * and then reads, writes or deletes through the store. Current-user roots are redirected below
 * HKEY_USERS under the console user's SID. After every successful change, changed() checks whether
 * the console user's Run key was affected and, if so, updates the autostart entry to match. One
 * shared RegistryMethods instance backs every table entry.
 */
#include "bridge/registry_methods.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "platform/autostart.h"

namespace veltrisko::bridge {
namespace {

// my_getRegistry reads into 512 characters: 511 and the terminating zero.
constexpr size_t kMaxTextValueChars = 511;
// my_getRegistryTree enumerates names into 100 characters with the terminator.
constexpr size_t kMaxSubkeyNameChars = 99;

// Where the page keeps "start with the system", relative to the user's hive.
constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kRunValueName = "Veltrisko";

// Whether `path` is `prefix` or lies below it, comparing levels as the store does.
bool isAtOrBelow(std::string_view path, std::string_view prefix) {
  // Both paths are split into levels and compared level by level, ignoring ASCII case. For
  // example, "S\Software\A" is at or below "s\software", but "S" is not below "S\Software".
  std::vector<std::string_view> p = registryPathLevels(path), q = registryPathLevels(prefix);
  if (p.size() < q.size()) return false;
  for (size_t i = 0; i < q.size(); ++i)
    if (!equalsIgnoreAsciiCase(p[i], q[i])) return false;
  return true;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '\\';
  out += b;
  return out;
}

class RegistryMethods {
 public:
  explicit RegistryMethods(RegistryDeps deps) : deps_(std::move(deps)) {}

  std::optional<BridgeKey> open(KeyMode mode, const std::u16string& root,
                                const std::u16string& path) {
    return OpenBridgeKey(*deps_.store, deps_.console_user_sid, mode, root, path);
  }

  void setRegistry(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    // Both the key and the value are written only if the key could be created. The autostart entry
    // is checked only after a write that succeeded.
    if (!getStringArgs(args, 4, a)) return setStringResult(result, kBadParams);
    std::optional<BridgeKey> key = open(KeyMode::kCreate, a[0], a[1]);
    bool ok = key && deps_.store->writeValue(key->hive, key->path, utf16ToUtf8(a[2]),
                                             RegValue::sz(utf16ToUtf8(a[3])));
    if (ok) changed(*key, key->path);
    setBoolResult(result, ok);
  }

  // my_getRegistry and my_getRegistryValueForKey.
  void getText(const std::u16string& root, const std::u16string& path, const std::u16string& name,
               std::u16string fallback, BridgeResult& result) {
    // The fallback is answered when the key or value is missing, when the value is not a string
    // type, or when the text has more than 511 characters. Otherwise the answer is the text up to
    // its first embedded NUL.
    std::u16string answer = std::move(fallback);
    if (std::optional<BridgeKey> key = open(KeyMode::kRead, root, path)) {
      Result<RegValue> v = deps_.store->readValue(key->hive, key->path, utf16ToUtf8(name));
      if (v && (v->type == RegType::kSz || v->type == RegType::kExpandSz)) {
        std::u16string text = utf8ToUtf16(v->text);
        if (text.size() <= kMaxTextValueChars) answer = text.substr(0, text.find(u'\0'));
      }
    }
    setStringResult(result, answer);
  }

  void getRegistry(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 4, a)) return setStringResult(result, kBadParams);
    getText(a[0], a[1], a[2], a[3], result);
  }

  void getRegistryValueForKey(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 3, a)) return setStringResult(result, kBadParams);
    getText(a[0], a[1], a[2], u"", result);
  }

  void setRegistryDw(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 4, a)) return setStringResult(result, kBadParams);
    // The number is stored as its 32-bit pattern, so "-1" is written as 0xFFFFFFFF. getRegistryDw
    // reads it back as signed and answers "-1".
    uint32_t number = static_cast<uint32_t>(parseRegistryNumber(a[3]));
    std::optional<BridgeKey> key = open(KeyMode::kCreate, a[0], a[1]);
    bool ok = key && deps_.store->writeValue(key->hive, key->path, utf16ToUtf8(a[2]),
                                             RegValue::dw(number));
    if (ok) changed(*key, key->path);
    setBoolResult(result, ok);
  }

  void getRegistryDw(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 4, a)) return setStringResult(result, kBadParams);
    // The fourth argument is the answer whenever no DWORD value can be read.
    std::u16string answer = a[3];
    if (std::optional<BridgeKey> key = open(KeyMode::kRead, a[0], a[1])) {
      Result<RegValue> v = deps_.store->readValue(key->hive, key->path, utf16ToUtf8(a[2]));
      if (v && v->type == RegType::kDword)
        answer = utf8ToUtf16(std::to_string(static_cast<int32_t>(v->dword)));
    }
    setStringResult(result, answer);
  }

  void getRegistryTree(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 2, a)) return setStringResult(result, kBadParams);
    // Subkey names are joined with "::"; a missing key or one without subkeys answers "".
    std::u16string answer;
    if (std::optional<BridgeKey> key = open(KeyMode::kRead, a[0], a[1])) {
      Result<std::vector<std::string>> names = deps_.store->subkeys(key->hive, key->path);
      if (names) {
        for (const std::string& name : *names) {
          std::u16string wide = utf8ToUtf16(name);
          // A name that does not fit the enumeration buffer cannot be read
          // whole; a cut name would name another key, so it is left out.
          if (wide.size() > kMaxSubkeyNameChars) continue;
          if (!answer.empty()) answer += u"::";
          answer += wide;
        }
      }
    }
    setStringResult(result, answer);
  }

  void delRegistryKey(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 3, a)) return setStringResult(result, kBadParams);
    // The parent is opened in create mode: a missing parent is made, and
    // then there is nothing to delete.
    std::optional<BridgeKey> parent = open(KeyMode::kCreate, a[0], a[1]);
    bool ok = false;
    if (parent) {
      // The key to delete is named below the parent's resolved path, and that same full path is
      // what changed() compares against the Run key.
      std::string target = joinPath(parent->path, utf16ToUtf8(a[2]));
      ok = static_cast<bool>(deps_.store->deleteKeyTree(parent->hive, target));
      if (ok) changed(*parent, target);
    }
    setBoolResult(result, ok);
  }

  void delRegistryVal(const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> a;
    if (!getStringArgs(args, 3, a)) return setStringResult(result, kBadParams);
    // Create mode makes the key exist, if it was missing, before the value is deleted.
    std::optional<BridgeKey> key = open(KeyMode::kCreate, a[0], a[1]);
    bool ok = key && deps_.store->deleteValue(key->hive, key->path, utf16ToUtf8(a[2]));
    if (ok) changed(*key, key->path);
    setBoolResult(result, ok);
  }

 private:
  // After a change at or above the console user's Run key, the autostart
  // entry follows the Run value "Veltrisko": present with its command line
  // when the value is on (neither missing, empty nor "false"), absent otherwise.
  void changed(const BridgeKey& key, std::string_view changed_path) {
    // Current-user roots have already been moved to HKEY_USERS, so changes made through either
    // root reach this point. The console SID decides which user's Run key is compared.
    if (!deps_.mirror_autostart || key.hive != RegHive::kUsers) return;
    const std::string run_key =
        joinPath(deps_.console_user_sid ? deps_.console_user_sid() : std::string(), kRunKey);
    // The autostart entry is revisited only when the change was made at the Run key or above it.
    // Deleting a parent key also counts, because it removes the Run value with it.
    if (!isAtOrBelow(run_key, changed_path)) return;
    Result<RegValue> v = deps_.store->readValue(RegHive::kUsers, run_key, kRunValueName);
    // A DWORD value counts as off, whatever number it holds. A string value counts as on unless it
    // is empty or exactly "false", and its command line is taken up to its first NUL.
    bool on = v && v->type != RegType::kDword && !v->text.empty() && v->text != "false";
    // Failures to update the entry stay silent, as the page learns only the
    // registry answer.
    if (on)
      (void)writeAutostartEntry(v->text.substr(0, v->text.find('\0')));
    else
      (void)removeAutostartEntry();
  }

  RegistryDeps deps_;
};

}  // namespace

// Matching is exact and case-sensitive. Any text not in the table, including the empty text,
// selects the current user.
RegHive RegistryRootFromName(std::u16string_view root_text) {
  static constexpr std::pair<std::u16string_view, RegHive> kRoots[] = {
      {u"LOCAL_MACHINE", RegHive::kLocalMachine},
      {u"HKEY_CLASSES_ROOT", RegHive::kClassesRoot},
      {u"HKEY_USERS", RegHive::kUsers},
      {u"HKEY_PERFORMANCE_DATA", RegHive::kPerformanceData},
      {u"HKEY_PERFORMANCE_TEXT", RegHive::kPerformanceText},
      {u"HKEY_PERFORMANCE_NLSTEXT", RegHive::kPerformanceNlsText},
      {u"HKEY_CURRENT_CONFIG", RegHive::kCurrentConfig},
      {u"HKEY_DYN_DATA", RegHive::kDynData},
      {u"HKEY_CURRENT_USER_LOCAL_SETTINGS", RegHive::kCurrentUserLocalSettings},
  };
  for (const auto& [name, hive] : kRoots)
    if (name == root_text) return hive;
  return RegHive::kCurrentUser;
}

std::optional<BridgeKey> OpenBridgeKey(RegistryStore& store,
                                       const std::function<std::string()>& console_user_sid,
                                       KeyMode mode, std::u16string_view root_text,
                                       std::u16string_view key_path) {
  BridgeKey key{RegistryRootFromName(root_text), utf16ToUtf8(key_path)};
  if (key.hive == RegHive::kCurrentUser) {
    // With nobody at the console the SID is empty and the path starts with
    // the backslash: the key is then addressed directly below HKEY_USERS.
    key.hive = RegHive::kUsers;
    key.path = joinPath(console_user_sid ? console_user_sid() : std::string(), key.path);
  }
  // Read mode succeeds only for a key that already exists; create mode makes the key when it is
  // missing.
  Status s = mode == KeyMode::kRead ? store.openKey(key.hive, key.path)
                                    : store.createKey(key.hive, key.path);
  if (!s) return std::nullopt;
  return key;
}

// Leading C whitespace and one sign are skipped, and digits are read until the first non-digit:
// "12abc" gives 12, and "" or "+-5" gives 0.
int32_t parseRegistryNumber(std::u16string_view text) {
  size_t i = 0;
  auto isSpace = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    // Clamping at 2^31 keeps the value from overflowing however many digits follow. "-99999999999"
    // gives -2147483648, and "99999999999" is then capped at 2147483647.
    if (value > kLimit) value = kLimit;  // stays clamped; later digits cannot lower it
  }
  if (negative) return static_cast<int32_t>(-value);  // -kLimit is the smallest value
  return static_cast<int32_t>(std::min<int64_t>(value, kLimit - 1));
}

void registerRegistryMethods(MethodTable& table, RegistryDeps deps) {
  auto m = std::make_shared<RegistryMethods>(std::move(deps));
  // Each entry captures the shared_ptr by value, so the instance lives as long as any entry in the
  // table. The reference captures are used only during this call.
  auto bind = [&](int dispid, void (RegistryMethods::*fn)(const CallArgs&, BridgeResult&)) {
    table[dispid] = [m, fn](const CallArgs& args, BridgeResult& result) {
      ((*m).*fn)(args, result);
    };
  };
  bind(dispidOf(u"my_setRegistry"), &RegistryMethods::setRegistry);
  bind(dispidOf(u"my_getRegistry"), &RegistryMethods::getRegistry);
  bind(dispidOf(u"my_delRegistryVal"), &RegistryMethods::delRegistryVal);
  bind(dispidOf(u"my_delRegistryKey"), &RegistryMethods::delRegistryKey);
  bind(dispidOf(u"my_setRegistryDw"), &RegistryMethods::setRegistryDw);
  bind(dispidOf(u"my_getRegistryTree"), &RegistryMethods::getRegistryTree);
  bind(dispidOf(u"my_getRegistryValueForKey"), &RegistryMethods::getRegistryValueForKey);
  bind(dispidOf(u"my_getRegistryDw"), &RegistryMethods::getRegistryDw);
}

}  // namespace veltrisko::bridge
