#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace veltrisko {

// An in-memory RegistryStore for tests: keys and values in maps, names
// compared without regard to ASCII case, every operation under one mutex.
class FakeRegistryStore : public RegistryStore {
 public:
  Status openKey(RegHive hive, std::string_view path) override;
  Status createKey(RegHive hive, std::string_view path) override;
  Result<RegValue> readValue(RegHive hive, std::string_view path, std::string_view name) override;
  Status writeValue(RegHive hive, std::string_view path, std::string_view name,
                    const RegValue& value) override;
  Result<std::vector<std::string>> subkeys(RegHive hive, std::string_view path) override;
  Result<std::vector<std::string>> valueNames(RegHive hive, std::string_view path) override;
  Status deleteValue(RegHive hive, std::string_view path, std::string_view name) override;
  Status deleteKeyTree(RegHive hive, std::string_view path) override;

  // Test helper: creates the key if needed and writes the value.
  void set(RegHive hive, std::string_view path, std::string_view name, const RegValue& value);

 private:
  struct Key {
    std::string name;  // as first written
    std::vector<std::string> value_order;
    std::map<std::string, RegValue> values;  // by lower-case name
  };
  // "<hive>\<lower-case path levels joined by \>"
  static std::string keyId(RegHive hive, std::string_view path);

  std::mutex mutex_;
  std::map<std::string, Key> keys_;
};

}  // namespace veltrisko
