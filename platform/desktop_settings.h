#pragma once

// The desktop's settings database (GSettings, normally dconf on the session
// bus), as far as the program changes settings that other programs follow.
// Values travel as GVariant text: "'manual'", "8421", "['localhost']".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

class DesktopSettings {
 public:
  virtual ~DesktopSettings() = default;

  // Whether the schema is installed and the settings are kept somewhere
  // lasting (not only in this process's memory).
  virtual bool hasSchema(std::string_view schema) = 0;
  // The value the user set; nothing while the key has its default.
  virtual Result<std::optional<std::string>> userValue(std::string_view schema,
                                                       std::string_view key) = 0;
  // The value in effect (the user's or the default).
  virtual Result<std::string> value(std::string_view schema, std::string_view key) = 0;
  // kInvalidArgument when the text is not a value of the key's type.
  virtual Status setValue(std::string_view schema, std::string_view key,
                          std::string_view value) = 0;
  // Back to the default.
  virtual Status reset(std::string_view schema, std::string_view key) = 0;
  // Returns once the changes made so far are written.
  virtual Status sync() = 0;
};

// GSettings through GIO, with the backend GIO chooses from the environment
// (GSETTINGS_BACKEND, else dconf when installed). Safe to call from any
// thread; the calls are serialised.
std::unique_ptr<DesktopSettings> gioDesktopSettings();

}  // namespace veltrisko
