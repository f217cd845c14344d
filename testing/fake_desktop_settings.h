/*
 * An in-memory DesktopSettings for tests. A key exists only after addKey, and every overridden
 * read or write of an unknown key answers notFound. User values are kept apart from defaults, so
 * reset brings back the default, and value() prefers the user's text. fail_writes makes setValue
 * and reset answer permissionDenied, but only after the key check, so an unknown key still gives
 * notFound. sync always succeeds and only counts calls in syncs.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/desktop_settings.h"

namespace veltrisko {

// Desktop settings in memory: keys with a default (addKey), the user's
// values over them. Values are compared as the texts given (no parsing).
class FakeDesktopSettings : public DesktopSettings {
 public:
  // Calling this again for a key replaces its default but keeps any user value.
  void addKey(const std::string& schema, const std::string& key, std::string default_value) {
    schemas_.insert(schema);
    defaults_[{schema, key}] = std::move(default_value);
  }
  // The user's value; nothing: the default.
  std::optional<std::string> user(const std::string& schema, const std::string& key) const {
    // A test-side read that skips the known-key check.
    auto it = user_.find({schema, key});
    return it == user_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  int syncs = 0;
  bool fail_writes = false;

  // This is true only for a schema that got at least one addKey.
  bool hasSchema(std::string_view schema) override { return schemas_.count(std::string(schema)); }
  Result<std::optional<std::string>> userValue(std::string_view schema,
                                               std::string_view key) override {
    if (Status s = known(schema, key); !s.isOk()) return s;
    return user(std::string(schema), std::string(key));
  }
  Result<std::string> value(std::string_view schema, std::string_view key) override {
    if (Status s = known(schema, key); !s.isOk()) return s;
    std::optional<std::string> u = user(std::string(schema), std::string(key));
    // defaults_.at cannot throw here, because known() has just found the key.
    return u ? *u : defaults_.at({std::string(schema), std::string(key)});
  }
  Status setValue(std::string_view schema, std::string_view key, std::string_view value) override {
    if (Status s = known(schema, key); !s.isOk()) return s;
    if (fail_writes) return Status::permissionDenied("read-only");
    user_[{std::string(schema), std::string(key)}] = std::string(value);
    return Status::ok();
  }
  Status reset(std::string_view schema, std::string_view key) override {
    if (Status s = known(schema, key); !s.isOk()) return s;
    if (fail_writes) return Status::permissionDenied("read-only");
    // Erasing a key that has no user value still answers ok.
    user_.erase({std::string(schema), std::string(key)});
    return Status::ok();
  }
  Status sync() override {
    ++syncs;
    return Status::ok();
  }

 private:
  Status known(std::string_view schema, std::string_view key) const {
    // Only defaults_ is checked, so an unregistered key fails even in a known schema.
    if (!defaults_.count({std::string(schema), std::string(key)}))
      return Status::notFound("no key " + std::string(schema) + " " + std::string(key));
    return Status::ok();
  }
  std::set<std::string> schemas_;
  std::map<std::pair<std::string, std::string>, std::string> defaults_;
  std::map<std::pair<std::string, std::string>, std::string> user_;
};

}  // namespace veltrisko
