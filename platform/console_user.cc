#include "platform/console_user.h"

#include <systemd/sd-login.h>

#include <cstdlib>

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

}  // namespace veltrisko
