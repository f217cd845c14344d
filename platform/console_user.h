#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace veltrisko {

// The user of the active session on seat0 (the physical console), as logind
// knows it; nothing when no session is active there or logind is not running.
std::optional<uid_t> activeConsoleUid();

// The SID text of the user at the console, "S-1-22-1-<uid>", or the empty
// text when nobody is logged on at the console.
std::string GetActiveConsoleUserSid();

// The application-data folder of the user with that SID text
// ("S-1-22-1-<uid>"): the user's home folder from the password database
// followed by "/.config". Nothing for another SID form or an unknown user.
std::optional<std::string> userAppDataFolder(std::string_view sid);

}  // namespace veltrisko
