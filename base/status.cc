/*
 * Names each status code and formats a Status as its code name followed by its message.
 */
#include "base/status.h"

namespace veltrisko {

std::string_view statusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return "ok";
    case StatusCode::kNotFound: return "not found";
    case StatusCode::kInvalidArgument: return "invalid argument";
    case StatusCode::kIoError: return "i/o error";
    case StatusCode::kCorrupt: return "corrupt";
    case StatusCode::kPermissionDenied: return "permission denied";
    case StatusCode::kUnavailable: return "unavailable";
    case StatusCode::kTimeout: return "timeout";
    case StatusCode::kInternal: return "internal error";
  }
  // Reached only for a value outside the enum, such as one cast from an integer.
  return "unknown";
}

std::string Status::toString() const {
  // An ok status prints "ok" even if it carries a message.
  if (isOk()) return "ok";
  std::string s(statusCodeName(code_));
  if (!message_.empty()) {
    s += ": ";
    s += message_;
  }
  return s;
}

}  // namespace veltrisko
