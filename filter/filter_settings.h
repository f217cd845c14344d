#pragma once

#include <string_view>

#include "filter/rule_file.h"
#include "platform/registry_store.h"

namespace veltrisko {

// The program's key under HKEY_CURRENT_USER.
inline constexpr std::string_view kSettingsKeyPath = "SOFTWARE\\Veltrisko";

// The three on/off settings the filter reads.
struct FilterSettings {
  bool antibanner = false;    // filtering enabled
  bool show_good_ad = false;  // the allow list is consulted before the block list
  bool https_filter = false;  // kept; no decision reads it
};

// One setting: on exactly when the value is the text "true" (REG_SZ or
// REG_EXPAND_SZ, nothing before or after, case-sensitive); anything else, a
// missing value or a missing key is off.
bool readFlagSetting(RegistryStore& store, std::string_view name);

// "antibanner", "showGoodAd" and "https_filter" from HKEY_CURRENT_USER\SOFTWARE\Veltrisko.
FilterSettings readFilterSettings(RegistryStore& store);

// Protection counts as on unless "antibanner" or "antifish" is "false"; a
// value that is missing (the first start) is written as "true" here, before
// the filter reads its settings, so that what the pages show is what the
// filter does. Present values, whatever their text, stay as they are.
Status writeMissingProtectionSettings(RegistryStore& store);

// "shortcutsProtection": the shortcut cleaner runs unless the value is the
// text "false" (the page's default is "true"; a missing value is on).
inline constexpr std::string_view kShortcutsProtectionValue = "shortcutsProtection";
bool shortcutsProtectionSetting(RegistryStore& store);

// The URL-base key from the value "urlbase_key" (32 hexadecimal digits, REG_SZ
// or REG_EXPAND_SZ); kDefaultUrlBaseKey when it is missing or malformed.
UrlBaseKey urlBaseKeySetting(RegistryStore& store);

// 32 hexadecimal digits to a key; false when the text is not exactly that.
bool parseUrlBaseKey(std::string_view hex, UrlBaseKey& key);

}  // namespace veltrisko
