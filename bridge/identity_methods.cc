/*
 * Answers the identity methods of the method table: registerIdentityMethods fills each unset
 * dependency with its default, moves the set into one shared const object, and installs four
 * handlers that each capture that pointer, so the dependencies live as long as any handler. The
 * machine number hashes the three facts with MD5 through OpenSSL and appends a marker per empty
 * fact.
 */
#include "bridge/identity_methods.h"

#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "base/text.h"
#include "bridge/bridge_settings.h"
#include "bridge/dispatch.h"
#include "platform/machine_facts.h"
#include "platform/registry_store.h"

namespace veltrisko::bridge {

std::string machineNumber(const std::string& volume_id, const std::string& processor_id,
                          const std::string& user_sid) {
  std::string input;
  // Only the low byte of each UTF-16 unit is kept: U+00E9 adds the byte 0xE9, U+0100 adds 0x00,
  // and a character outside the BMP adds one byte per surrogate.
  for (const std::string* fact : {&volume_id, &processor_id, &user_sid})
    for (char16_t unit : utf8ToUtf16(*fact)) input += char(unit & 0xFF);

  std::string number;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // If the digest fails, number stays empty and only the markers are returned.
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      // High nibble first, so the byte 0x9c gives "9c"; the 16-byte MD5 digest gives 32 digits.
      number += kHex[digest[i] >> 4];
      number += kHex[digest[i] & 15];
    }
  }
  // Markers keep this order; with all three facts empty the result is the digest of empty input
  // followed by _77_26_92.
  if (volume_id.empty()) number += "_77";
  if (processor_id.empty()) number += "_26";
  if (user_sid.empty()) number += "_92";
  return number;
}

void registerIdentityMethods(MethodTable& table, IdentityDeps deps) {
  if (!deps.hashKey) deps.hashKey = [] { return std::string(kDefaultHashKey); };
  if (!deps.errorCode) deps.errorCode = [] { return std::string(); };
  if (!deps.installDriver) deps.installDriver = [](bool) {};
  if (!deps.volumeId) deps.volumeId = [] { return rootFileSystemUuid(); };
  if (!deps.processorId) deps.processorId = [] { return processorIdentification(); };
  if (!deps.userSid) deps.userSid = [] { return veltrisko::userSid(); };
  auto shared = std::make_shared<const IdentityDeps>(std::move(deps));

  // Each handler calls its dependency on every call, so a changed setting or error code is seen on
  // the next call.
  table[dispidOf(u"my_getHashKey")] = [shared](const CallArgs&, BridgeResult& result) {
    setStringResultUtf8(result, shared->hashKey());
  };
  table[dispidOf(u"my_getUniqNumber")] = [shared](const CallArgs&, BridgeResult& result) {
    setStringResultUtf8(
        result, machineNumber(shared->volumeId(), shared->processorId(), shared->userSid()));
  };
  table[dispidOf(u"getErrorCode")] = [shared](const CallArgs&, BridgeResult& result) {
    setStringResultUtf8(result, shared->errorCode());
  };
  table[dispidOf(u"installDriver")] = [shared](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> s;
    // Exactly one string argument is required; only the exact text "true" installs, so "TRUE"
    // removes.
    if (!getStringArgs(args, 1, s)) return setStringResult(result, kBadParams);
    result.clear();
    // Installation is silent: the page learns nothing of its outcome.
    shared->installDriver(s[0] == u"true");
  };
}

}  // namespace veltrisko::bridge
