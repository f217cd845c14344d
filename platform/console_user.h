#pragma once

// Users: the one at the console, accounts from the password database, and the
// SID text that stands for a user ("S-1-22-1-<uid>", the Unix-user SID form).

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

// "S-1-22-1-<uid>".
std::string sidOfUid(uid_t uid);
// The uid in a SID text of the form "S-1-22-1-<uid>"; nothing for another form.
std::optional<uid_t> uidOfSid(std::string_view sid);

// An account of the password database.
struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;  // as the database has it; may be empty or relative
};
std::optional<UserAccount> userAccount(uid_t uid);

}  // namespace veltrisko
