#pragma once

// The registry family of window.external: the pages read and write settings
// values, list subkeys and delete values and key trees. A root is named by a
// short text; the current-user root is redirected to the hive of the user at
// the console, so settings land with the desktop user even when the program
// runs under another account.
//
// Called on: UI thread only (inside the bridge call). The filter thread reads
// the same store through its own RegistryStore calls; the store serialises.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_types.h"
#include "platform/registry_store.h"

namespace veltrisko::bridge {

struct RegistryDeps {
  std::shared_ptr<RegistryStore> store;
  // The SID text of the user at the console, empty when nobody is logged on
  // there (the program passes GetActiveConsoleUserSid).
  std::function<std::string()> console_user_sid;
  // Keep the login autostart entry in step with the Run value "Veltrisko" of
  // the console user's hive.
  bool mirror_autostart = true;
};

// The root a page names. Exact, case-sensitive comparison; "LOCAL_MACHINE"
// (without "HKEY_") is the local-machine root, and every text that is not in
// the table, "HKEY_LOCAL_MACHINE" included, is the current-user root.
RegHive RegistryRootFromName(std::u16string_view root_text);

enum class KeyMode { kRead, kCreate };

// A key that the store has: its hive and path after the current-user redirect.
struct BridgeKey {
  RegHive hive;
  std::string path;
};

// Opens (kRead: an existing key) or creates (kCreate: with every missing
// level) the key `key_path` under the named root. The current-user root
// becomes HKEY_USERS with the path "<console SID>\<key_path>". Nothing when
// the key is missing (kRead) or the store fails.
std::optional<BridgeKey> OpenBridgeKey(RegistryStore& store,
                                       const std::function<std::string()>& console_user_sid,
                                       KeyMode mode, std::u16string_view root_text,
                                       std::u16string_view key_path);

// Adds my_setRegistry, my_getRegistry, my_delRegistryVal, my_delRegistryKey,
// my_setRegistryDw, my_getRegistryTree, my_getRegistryValueForKey and
// my_getRegistryDw.
void registerRegistryMethods(MethodTable& table, RegistryDeps deps);

// The number text of my_setRegistryDw as a 32-bit value: leading white space
// and a sign allowed, reading stops at the first non-digit, no digits give 0,
// numbers beyond the 32-bit signed range are clamped to it.
int32_t parseRegistryNumber(std::u16string_view text);

}  // namespace veltrisko::bridge
