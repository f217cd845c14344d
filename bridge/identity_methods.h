#pragma once

// The identity and miscellaneous methods of window.external:
//   my_getHashKey    -> the request-signing key (a setting)
//   my_getUniqNumber -> the machine number
//   getErrorCode     -> the filter's start-up error code: "", "001" or "002"
//   installDriver    ("true" installs, any other text removes) -> no result
//
// Called on: UI thread.

#include <functional>
#include <string>

#include "bridge/bridge_types.h"

namespace veltrisko::bridge {

struct IdentityDeps {
  // The request-signing key setting. Default: kDefaultHashKey.
  std::function<std::string()> hashKey;
  // The filter's error code text. Default: always "".
  std::function<std::string()> errorCode;
  // Installs (true) or removes (false) the filter service. Default: nothing.
  std::function<void(bool install)> installDriver;
  // The three machine facts, each "" when unavailable. Defaults:
  // rootFileSystemUuid(), processorIdentification(), userSid().
  std::function<std::string()> volumeId;
  std::function<std::string()> processorId;
  std::function<std::string()> userSid;
};

void registerIdentityMethods(MethodTable& table, IdentityDeps deps);

// The machine number: 32 lower-case hexadecimal digits of the MD5 digest of
// the three facts joined in this order (each character reduced to the low 8
// bits of its UTF-16 code unit), followed by "_77", "_26" and "_92" for an
// empty volume id, processor id and SID respectively. Facts are UTF-8.
std::string machineNumber(const std::string& volume_id, const std::string& processor_id,
                          const std::string& user_sid);

}  // namespace veltrisko::bridge
