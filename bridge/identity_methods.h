#pragma once

// The identity and miscellaneous methods of window.external:
//   52 my_getHashKey    -> the request-signing key (a setting)
//   57 my_getUniqNumber -> the machine number
//   86 getErrorCode     -> the filter's start-up error code: "", "001" or "002"
//   83 installDriver    ("true" installs, any other text removes) -> no result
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

// The UUID of the file system mounted at "/": the name in `by_uuid_dir`
// whose device is the root mount's device of `mountinfo_path`; "" when none
// (for example a root on a file system without a UUID).
std::string rootFileSystemUuid(const std::string& mountinfo_path = "/proc/self/mountinfo",
                               const std::string& by_uuid_dir = "/dev/disk/by-uuid");

// The processor identification from `cpuinfo_path`: for each physical package
// the stable identification fields of its first processor entry (vendor,
// family, model, stepping; on other architectures implementer, architecture,
// variant, part, revision), values joined by "-", packages joined by ";".
// "" when the file has none of these fields.
std::string processorIdentification(const std::string& cpuinfo_path = "/proc/cpuinfo");

}  // namespace veltrisko::bridge
