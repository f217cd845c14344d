/*
 * Reads the filter's on/off flags, the shortcut-cleaner switch and the URL-base key from the
 * settings key under HKEY_CURRENT_USER, and fills in missing protection values. Every text read
 * goes through readText, which accepts only REG_SZ and REG_EXPAND_SZ values. A number, a missing
 * value or a wrong type therefore falls back to each setting's default. readFilterSettings checks
 * that the key exists before it reads any value.
 */
#include "filter/filter_settings.h"

namespace veltrisko {
namespace {

// Longest value text the settings read takes, in characters.
constexpr size_t kMaxFlagChars = 9;

// Fails with the store's own status when the value cannot be read, and with invalidArgument for
// any non-text type such as a DWORD. Otherwise it moves the text out of the result.
Result<std::string> readText(RegistryStore& store, std::string_view name) {
  Result<RegValue> value = store.readValue(RegHive::kCurrentUser, kSettingsKeyPath, name);
  if (!value.isOk()) return value.status();
  if (value->type != RegType::kSz && value->type != RegType::kExpandSz)
    return Status::invalidArgument("not a text value");
  return std::move(value->text);
}

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, which
// parseUrlBaseKey treats as malformed.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool readFlagSetting(RegistryStore& store, std::string_view name) {
  Result<std::string> text = readText(store, name);
  if (!text.isOk()) return false;
  // Counted in characters: UTF-8 continuation bytes do not start one.
  size_t chars = 0;
  for (char c : *text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars <= kMaxFlagChars && *text == "true";
}

FilterSettings readFilterSettings(RegistryStore& store) {
  FilterSettings settings;
  // Without the key every flag keeps its false default, so every flag reads as off.
  if (!store.openKey(RegHive::kCurrentUser, kSettingsKeyPath).isOk()) return settings;
  settings.antibanner = readFlagSetting(store, "antibanner");
  settings.show_good_ad = readFlagSetting(store, "showGoodAd");
  settings.https_filter = readFlagSetting(store, "https_filter");
  return settings;
}

Status writeMissingProtectionSettings(RegistryStore& store) {
  // The key is created first so the writes below have somewhere to go; a failure here is returned
  // before any value is touched.
  if (Status s = store.createKey(RegHive::kCurrentUser, kSettingsKeyPath); !s.isOk()) return s;
  // A value that exists is left as it is, whatever its type or text. Only kNotFound leads to
  // writing "true". Any other read error is returned at once, and the later names are left
  // unchecked.
  for (std::string_view name : {"antibanner", "antifish"}) {
    Result<RegValue> value = store.readValue(RegHive::kCurrentUser, kSettingsKeyPath, name);
    if (value.isOk()) continue;
    if (value.status().code() != StatusCode::kNotFound) return value.status();
    Status written =
        store.writeValue(RegHive::kCurrentUser, kSettingsKeyPath, name, RegValue::sz("true"));
    if (!written.isOk()) return written;
  }
  return Status::ok();
}

bool shortcutsProtectionSetting(RegistryStore& store) {
  Result<std::string> text = readText(store, kShortcutsProtectionValue);
  // Only a readable text value that is exactly "false" turns it off; a missing value, a DWORD or
  // "False" leave it on.
  return !(text.isOk() && *text == "false");
}

bool parseUrlBaseKey(std::string_view hex, UrlBaseKey& key) {
  // Two digits per key byte; any other length, such as 30 or 34 digits, is rejected before
  // parsing.
  if (hex.size() != key.size() * 2) return false;
  // Decoded into a copy, so `key` is untouched when a digit turns out bad partway through.
  UrlBaseKey parsed;
  for (size_t i = 0; i < parsed.size(); ++i) {
    int hi = hexDigit(hex[2 * i]);
    int lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The high digit comes first: "0a" becomes 0x0a and "a0" becomes 0xa0.
    parsed[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  key = parsed;
  return true;
}

UrlBaseKey urlBaseKeySetting(RegistryStore& store) {
  UrlBaseKey key = kDefaultUrlBaseKey;
  Result<std::string> text = readText(store, "urlbase_key");
  // The parse result can be ignored because a failed parse leaves `key` at the default.
  if (text.isOk()) parseUrlBaseKey(*text, key);
  return key;
}

}  // namespace veltrisko
