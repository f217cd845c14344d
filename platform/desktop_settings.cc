/*
 * Implements DesktopSettings over GSettings: each call takes the mutex, opens the schema afresh
 * into a SchemaSettings whose destructor releases its references when the call returns, and reads
 * or writes one key. Values leave as GVariant text through print and come in through setValue,
 * parsed against the key's declared type and range. open checks schema and key before any
 * GSettings object is made, so unknown names become kNotFound.
 */
#include "platform/desktop_settings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <mutex>

namespace veltrisko {
namespace {

// The settings of one schema, or why there are none.
struct SchemaSettings {
  GSettings* settings = nullptr;
  GSettingsSchema* schema = nullptr;
  // Either pointer can still be null when open stopped early.
  ~SchemaSettings() {
    if (settings) g_object_unref(settings);
    if (schema) g_settings_schema_unref(schema);
  }
};

class GioDesktopSettings : public DesktopSettings {
 public:
  bool hasSchema(std::string_view schema) override {
    std::lock_guard lock(mutex_);
    SchemaSettings s;
    // An installed schema held only in this process's memory counts as absent.
    return open(schema, {}, s).isOk() && lasting();
  }

  Result<std::optional<std::string>> userValue(std::string_view schema,
                                               std::string_view key) override {
    std::lock_guard lock(mutex_);
    SchemaSettings s;
    if (Status st = open(schema, key, s); !st.isOk()) return st;
    // Null while the key has no user value; otherwise print releases the returned reference.
    GVariant* v = g_settings_get_user_value(s.settings, std::string(key).c_str());
    if (!v) return std::optional<std::string>();
    return std::optional<std::string>(print(v));
  }

  Result<std::string> value(std::string_view schema, std::string_view key) override {
    std::lock_guard lock(mutex_);
    SchemaSettings s;
    if (Status st = open(schema, key, s); !st.isOk()) return st;
    return print(g_settings_get_value(s.settings, std::string(key).c_str()));
  }

  Status setValue(std::string_view schema, std::string_view key, std::string_view text) override {
    std::lock_guard lock(mutex_);
    SchemaSettings s;
    if (Status st = open(schema, key, s); !st.isOk()) return st;
    const std::string name(key);
    // open has already confirmed the key, so schema_key is not null; it is released at the end.
    GSettingsSchemaKey* schema_key = g_settings_schema_get_key(s.schema, name.c_str());
    const GVariantType* type = g_settings_schema_key_get_value_type(schema_key);
    const std::string source(text);
    GError* error = nullptr;
    // Parsed with the key's own type: for an integer key, "'text'" does not parse and v stays
    // null.
    GVariant* v = g_variant_parse(type, source.c_str(), nullptr, nullptr, &error);
    Status result;
    if (!v) {
      result = Status::invalidArgument(name + ": " + (error ? error->message : "not a value"));
    } else if (!g_settings_schema_key_range_check(schema_key, v)) {
      result = Status::invalidArgument(name + ": out of range");
    } else if (!g_settings_set_value(s.settings, name.c_str(), v)) {  // takes the floating ref
      // The call consumed the floating reference even though it failed, so v must not be released
      // again.
      v = nullptr;
      result = Status::permissionDenied(name + ": not writable");
    } else {
      v = nullptr;
    }
    // Only a parsed value that was never passed on still holds its floating reference; sinking and
    // releasing it frees it.
    if (v) g_variant_unref(g_variant_ref_sink(v));
    if (error) g_error_free(error);
    g_settings_schema_key_unref(schema_key);
    return result;
  }

  Status reset(std::string_view schema, std::string_view key) override {
    std::lock_guard lock(mutex_);
    SchemaSettings s;
    if (Status st = open(schema, key, s); !st.isOk()) return st;
    g_settings_reset(s.settings, std::string(key).c_str());
    return Status::ok();
  }

  Status sync() override {
    std::lock_guard lock(mutex_);
    g_settings_sync();
    return Status::ok();
  }

 private:
  // Without a lasting backend, GIO keeps values in memory only: they would
  // neither reach other programs nor survive this one.
  static bool lasting() {
    // Returns a new reference, released below after its type name is read.
    GSettingsBackend* backend = g_settings_backend_get_default();
    const char* type = G_OBJECT_TYPE_NAME(backend);
    // These are the backends that keep values in memory only.
    bool ok = std::strcmp(type, "GMemorySettingsBackend") != 0 &&
              std::strcmp(type, "GNullSettingsBackend") != 0;
    g_object_unref(backend);
    return ok;
  }

  static Status open(std::string_view schema, std::string_view key, SchemaSettings& s) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    const std::string id(schema);
    // GIO ends the process when asked for a schema it does not have: look
    // it up first.
    s.schema = source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr;
    if (!s.schema) return Status::notFound("no settings schema " + id);
    if (!key.empty() && !g_settings_schema_has_key(s.schema, std::string(key).c_str()))
      return Status::notFound(id + " has no key " + std::string(key));
    // Null backend and path: the default backend and the schema's own path.
    s.settings = g_settings_new_full(s.schema, nullptr, nullptr);
    return Status::ok();
  }

  static std::string print(GVariant* v) {
    gchar* text = g_variant_print(v, FALSE);
    // Frees the text and consumes one reference to v, so callers hand it a reference they own.
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
  }

  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<DesktopSettings> gioDesktopSettings() {
  return std::make_unique<GioDesktopSettings>();
}

}  // namespace veltrisko
