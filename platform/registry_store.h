#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/text.h"

namespace veltrisko {

// The hives of the settings store. HKEY_CURRENT_USER is not a tree of its own:
// it is HKEY_USERS\<SID of the running user> (see userSid()).
enum class RegHive {
  kClassesRoot,
  kCurrentUser,
  kLocalMachine,
  kUsers,
  kPerformanceData,
  kPerformanceText,
  kPerformanceNlsText,
  kCurrentConfig,
  kDynData,
  kCurrentUserLocalSettings,
};

// Value types with their registry numbers.
enum class RegType : uint32_t {
  kSz = 1,
  kExpandSz = 2,
  kDword = 4,
};

struct RegValue {
  RegType type = RegType::kSz;
  std::string text;    // kSz and kExpandSz: UTF-8, may hold U+0000
  uint32_t dword = 0;  // kDword

  static RegValue sz(std::string t) { return {RegType::kSz, std::move(t), 0}; }
  static RegValue expandSz(std::string t) { return {RegType::kExpandSz, std::move(t), 0}; }
  static RegValue dw(uint32_t v) { return {RegType::kDword, {}, v}; }
  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// The settings store that stands in for the registry.
//
// Keys are addressed by a hive and a backslash-separated path relative to it
// ("SOFTWARE\\Veltrisko"; an empty path is the hive's root; empty levels from
// doubled, leading or trailing backslashes are ignored). Key and value names
// are compared without regard to ASCII letter case and kept as first written.
// The empty value name is the key's default value.
//
// Every operation is atomic and durable on its own; instances may be used from
// any thread, and several processes may share one store file.
//
// Errors: kNotFound for a missing key or value; kCorrupt or kIoError when the
// store file cannot be used (reported once on stderr by the implementation).
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // Whether the key exists ("open existing").
  virtual Status openKey(RegHive hive, std::string_view path) = 0;
  // Creates the key with every missing level; ok when it already exists.
  virtual Status createKey(RegHive hive, std::string_view path) = 0;
  // Reads a value with its type. kNotFound when the key or value is missing.
  virtual Result<RegValue> readValue(RegHive hive, std::string_view path,
                                     std::string_view name) = 0;
  // Writes a value into an existing key (kNotFound when the key is missing).
  virtual Status writeValue(RegHive hive, std::string_view path, std::string_view name,
                            const RegValue& value) = 0;
  // Names of the direct subkeys in the registry's order: by name, compared
  // without regard to ASCII letter case (registryNameLess).
  virtual Result<std::vector<std::string>> subkeys(RegHive hive, std::string_view path) = 0;
  // Names of the key's values, in a stable order (the order of first write).
  virtual Result<std::vector<std::string>> valueNames(RegHive hive, std::string_view path) = 0;
  virtual Status deleteValue(RegHive hive, std::string_view path, std::string_view name) = 0;
  // Deletes the key with all its subkeys and values. A hive root cannot be deleted.
  virtual Status deleteKeyTree(RegHive hive, std::string_view path) = 0;
};

// The levels of a key path: the texts between backslashes, without the empty
// ones that doubled, leading or trailing backslashes make.
std::vector<std::string_view> registryPathLevels(std::string_view path);

// The registry's order of key names: byte by byte with ASCII letters taken as
// upper case (so "_" comes after letters); names equal but for case by their
// bytes.
inline bool registryNameLess(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    char x = asciiUpper(a[i]), y = asciiUpper(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// The SID text of the running user: "S-1-22-1-<uid>".
std::string userSid();

// The store at $XDG_CONFIG_HOME/veltrisko/registry.db (~/.config when unset),
// created on first use. Never null: when the file cannot be opened, every
// operation answers an error and the reason was written to stderr.
std::shared_ptr<RegistryStore> defaultRegistryStore();

// A store at an explicit file path (tests, tools).
std::shared_ptr<RegistryStore> openRegistryStore(const std::string& file_path);

}  // namespace veltrisko
