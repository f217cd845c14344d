/*
 * Keys live in one map under ids made by keyId: the hive's number, then each path level
 * lower-cased and joined by backslashes. With levels "Software" and "Foo" the id ends in
 * "\software\foo", so lookups ignore ASCII case. Key::name keeps a level's spelling as first
 * written, and value_order keeps value names as first written, in that order. Each method locks
 * mutex_ on its own; set() takes it twice, through createKey and writeValue.
 */
#include "testing/fake_registry_store.h"

#include <algorithm>

#include "base/text.h"

namespace veltrisko {

// A path with no levels gives the bare hive number with no backslash; other methods use that to
// recognise the hive root.
std::string FakeRegistryStore::keyId(RegHive hive, std::string_view path) {
  std::string id = std::to_string(static_cast<int>(hive));
  for (std::string_view level : registryPathLevels(path)) id += '\\' + asciiLowered(level);
  return id;
}

Status FakeRegistryStore::openKey(RegHive hive, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string id = keyId(hive, path);
  // The hive root always opens; any other key opens only once created.
  if (id.find('\\') == std::string::npos || keys_.count(id)) return Status::ok();
  return Status::notFound("no key");
}

Status FakeRegistryStore::createKey(RegHive hive, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each level keeps its name as first written.
  std::string id = std::to_string(static_cast<int>(hive));
  // Every ancestor level is created too, so openKey and subkeys see the intermediate keys.
  for (std::string_view level : registryPathLevels(path)) {
    id += '\\' + asciiLowered(level);
    Key& key = keys_[id];
    if (key.name.empty()) key.name = level;
  }
  return Status::ok();
}

Result<RegValue> FakeRegistryStore::readValue(RegHive hive, std::string_view path,
                                              std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto key = keys_.find(keyId(hive, path));
  if (key == keys_.end()) return Status::notFound("no key");
  // Value names are matched by their lower-case form.
  auto value = key->second.values.find(asciiLowered(name));
  if (value == key->second.values.end()) return Status::notFound("no value");
  return value->second;
}

Status FakeRegistryStore::writeValue(RegHive hive, std::string_view path, std::string_view name,
                                     const RegValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto key = keys_.find(keyId(hive, path));
  if (key == keys_.end()) return Status::notFound("no key");
  std::string lower = asciiLowered(name);
  // A later write in another case replaces the value but keeps the listed name's first spelling.
  if (!key->second.values.count(lower)) key->second.value_order.emplace_back(name);
  key->second.values[lower] = value;
  return Status::ok();
}

Result<std::vector<std::string>> FakeRegistryStore::subkeys(RegHive hive, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string id = keyId(hive, path);
  std::vector<std::string> names;
  for (const auto& [other, key] : keys_) {
    // Only direct children match: the id, a backslash, then no further backslash. A missing parent
    // gives an empty list, not notFound.
    if (other.size() > id.size() + 1 && other.starts_with(id) && other[id.size()] == '\\' &&
        other.find('\\', id.size() + 1) == std::string::npos)
      names.push_back(key.name);
  }
  std::sort(names.begin(), names.end(), registryNameLess);
  return names;
}

Result<std::vector<std::string>> FakeRegistryStore::valueNames(RegHive hive,
                                                               std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto key = keys_.find(keyId(hive, path));
  if (key == keys_.end()) return Status::notFound("no key");
  // Names come in order of first write, unsorted.
  return key->second.value_order;
}

Status FakeRegistryStore::deleteValue(RegHive hive, std::string_view path, std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto key = keys_.find(keyId(hive, path));
  if (key == keys_.end()) return Status::notFound("no key");
  std::string lower = asciiLowered(name);
  if (!key->second.values.erase(lower)) return Status::notFound("no value");
  auto& order = key->second.value_order;
  // Every entry matching in any case is removed, though writeValue keeps only one.
  order.erase(std::remove_if(order.begin(), order.end(),
                             [&](const std::string& n) { return asciiLowered(n) == lower; }),
              order.end());
  return Status::ok();
}

Status FakeRegistryStore::deleteKeyTree(RegHive hive, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string id = keyId(hive, path);
  // The hive root itself cannot be deleted.
  if (id.find('\\') == std::string::npos) return Status::invalidArgument("hive root");
  if (!keys_.count(id)) return Status::notFound("no key");
  for (auto it = keys_.begin(); it != keys_.end();) {
    // The backslash check keeps a sibling such as "...\foobar" when "...\foo" is deleted.
    if (it->first == id || (it->first.size() > id.size() && it->first.starts_with(id) &&
                            it->first[id.size()] == '\\')) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  return Status::ok();
}

// Both statuses are dropped; writeValue can only fail if the key is missing, and createKey has
// just made it.
void FakeRegistryStore::set(RegHive hive, std::string_view path, std::string_view name,
                            const RegValue& value) {
  (void)createKey(hive, path);
  (void)writeValue(hive, path, name, value);
}

}  // namespace veltrisko
