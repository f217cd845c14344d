/*
 * Finds the user at the console through logind and converts between uids and SID text made of
 * kUserSidPrefix and the decimal uid. uidOfSid accepts only that exact prefix followed by digits
 * that fill the rest of the text and fit in 32 bits.
 */
#include "platform/console_user.h"

#include <pwd.h>
#include <systemd/sd-login.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace veltrisko {

namespace {
constexpr std::string_view kUserSidPrefix = "S-1-22-1-";
}  // namespace

std::optional<uid_t> activeConsoleUid() {
  char* session = nullptr;
  uid_t uid = 0;
  int rc = sd_seat_get_active("seat0", &session, &uid);
  // Freed whatever rc is; std::free of a null pointer does nothing.
  std::free(session);
  if (rc < 0) return std::nullopt;
  return uid;
}

std::string GetActiveConsoleUserSid() {
  std::optional<uid_t> uid = activeConsoleUid();
  if (!uid) return {};
  return sidOfUid(*uid);
}

std::string sidOfUid(uid_t uid) { return std::string(kUserSidPrefix) + std::to_string(uid); }

std::optional<uid_t> uidOfSid(std::string_view sid) {
  if (!sid.starts_with(kUserSidPrefix)) return std::nullopt;
  std::string_view digits = sid.substr(kUserSidPrefix.size());
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // Rejects "S-1-22-1-" with no digits, "S-1-22-1-12x" where parsing stops before x, and
  // "S-1-22-1-4294967296", which overflows 32 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return static_cast<uid_t>(uid);
}

std::optional<UserAccount> userAccount(uid_t uid) {
  // getpwuid_r stores the record's strings in buf; a record needing more than these 16384 bytes
  // makes the call fail, and the result is nothing.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  // A null name or home becomes empty text.
  return UserAccount{found->pw_uid, found->pw_gid, found->pw_name ? found->pw_name : "",
                     found->pw_dir ? found->pw_dir : ""};
}

}  // namespace veltrisko
