#include "platform/console_user.h"

#include <pwd.h>
#include <systemd/sd-login.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace veltrisko {

std::optional<uid_t> activeConsoleUid() {
  char* session = nullptr;
  uid_t uid = 0;
  int rc = sd_seat_get_active("seat0", &session, &uid);
  std::free(session);
  if (rc < 0) return std::nullopt;
  return uid;
}

std::string GetActiveConsoleUserSid() {
  std::optional<uid_t> uid = activeConsoleUid();
  if (!uid) return {};
  return "S-1-22-1-" + std::to_string(*uid);
}

std::optional<std::string> userAppDataFolder(std::string_view sid) {
  constexpr std::string_view kPrefix = "S-1-22-1-";
  if (sid.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = sid.substr(kPrefix.size());
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  std::string home = found->pw_dir;
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/.config";
}

}  // namespace veltrisko
