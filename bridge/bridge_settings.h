#pragma once

// Settings that bridge methods read at each call, from the program's own key
// HKEY_CURRENT_USER\SOFTWARE\Veltrisko of the settings store.

#include <functional>
#include <memory>
#include <string>

#include "platform/registry_store.h"

namespace veltrisko::bridge {

// Value names and their defaults.
inline constexpr char kUpdateServerSetting[] = "updateServer";        // default: none
inline constexpr char kUpdatePublicKeySetting[] = "updatePublicKey";  // default: none
inline constexpr char kHashKeySetting[] = "hashKey";
inline constexpr char kDefaultHashKey[] = "kqwprtzm482vnbxcq";

// A getter for one text value of the program's key: the value's text (a
// number value in decimal), or `fallback` when the key or value is missing or
// the store cannot be read.
std::function<std::string()> registrySetting(std::shared_ptr<RegistryStore> store,
                                             std::string value_name, std::string fallback);

}  // namespace veltrisko::bridge
