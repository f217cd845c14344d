/*
 * Builds a getter that reads a named value from the current user's SOFTWARE\Veltrisko key at every
 * call, giving a DWORD as decimal text and the fallback when there is no store or the read fails.
 */
#include "bridge/bridge_settings.h"

#include <utility>

namespace veltrisko::bridge {

std::function<std::string()> registrySetting(std::shared_ptr<RegistryStore> store,
                                             std::string value_name, std::string fallback) {
  return [store = std::move(store), name = std::move(value_name),
          fallback = std::move(fallback)]() -> std::string {
    if (!store) return fallback;
    Result<RegValue> value = store->readValue(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko", name);
    if (!value) return fallback;
    if (value->type == RegType::kDword) return std::to_string(value->dword);
    return value->text;
  };
}

}  // namespace veltrisko::bridge
