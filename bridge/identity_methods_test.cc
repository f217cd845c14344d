/*
 * Checks machineNumber on fixed facts, and the registered handlers through a MethodTable called by
 * dispid, with dependencies injected as lambdas or taken from the real defaults and a registry
 * store in a temporary folder.
 */
#include "bridge/identity_methods.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/text.h"
#include "bridge/bridge_settings.h"
#include "bridge/dispatch.h"
#include "platform/registry_store.h"
#include "testing/temp_dir.h"

namespace veltrisko::bridge {
namespace {

// Runs the handler registered under dispid and returns its text result as UTF-8.
std::string call(MethodTable& t, int dispid, const CallArgs& args = {}) {
  BridgeResult r;
  t.at(dispid)(args, r);
  return utf16ToUtf8(r.text);
}

TEST(MachineNumberTest, DigestOfTheFactsThenMarkers) {
  struct Case {
    const char* volume;
    const char* cpu;
    const char* sid;
    const char* number;
  };
  // The facts are joined before hashing, so "a"+"b"+"c", "ab"+""+"c" and ""+"abc"+"" all hash
  // "abc" and differ only in their markers; all empty hashes the empty input.
  const Case cases[] = {
      {"a", "b", "c", "900150983cd24fb0d6963f7d28e17f72"},
      {"ab", "", "c", "900150983cd24fb0d6963f7d28e17f72_26"},
      {"", "abc", "", "900150983cd24fb0d6963f7d28e17f72_77_92"},
      {"", "", "", "d41d8cd98f00b204e9800998ecf8427e_77_26_92"},
      // Each UTF-16 code unit counts with its low 8 bits only.
      {"\xC3\xA9", "a", "b", "8062b39acdff3740d49ef959ec305734"},      // U+00E9
      {"\xC4\x80", "", "", "93b885adfe0da089cdf634904fd59f71_26_92"},  // U+0100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.volume << "|" << c.cpu << "|" << c.sid);
    EXPECT_EQ(machineNumber(c.volume, c.cpu, c.sid), c.number);
  }
}

TEST(MachineNumberTest, MethodUsesTheFactsAndIsStableOnThisMachine) {
  IdentityDeps deps;
  deps.volumeId = [] { return std::string("a"); };
  deps.processorId = [] { return std::string(); };
  deps.userSid = [] { return std::string("bc"); };
  MethodTable injected;
  registerIdentityMethods(injected, deps);
  // Extra arguments are ignored; "a", "" and "bc" join to "abc", giving that digest plus _26 for
  // the empty processor id.
  EXPECT_EQ(call(injected, 57, {u"ignored", int32_t{3}}), "900150983cd24fb0d6963f7d28e17f72_26");

  MethodTable real;
  registerIdentityMethods(real, {});
  std::string first = call(real, 57);
  // The pattern admits no _92, so on this machine the user SID must not be empty; the second call
  // must repeat the first.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}(_77)?(_26)?"))) << first;
  EXPECT_EQ(call(real, 57), first);
}

TEST(IdentityMethodsTest, HashKeyComesFromTheSettingWithItsDefault) {
  TempDir tmp;
  std::shared_ptr<RegistryStore> store = openRegistryStore(tmp.file("registry.db"));
  IdentityDeps deps;
  deps.hashKey = registrySetting(store, kHashKeySetting, kDefaultHashKey);
  MethodTable t;
  registerIdentityMethods(t, deps);
  EXPECT_EQ(call(t, 52), "kqwprtzm482vnbxcq");
  ASSERT_TRUE(store->createKey(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko"));
  ASSERT_TRUE(store->writeValue(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko", "hashKey",
                                RegValue::sz("replaced")));
  // The setting is read on each call, so writing the registry value changes the very next answer.
  EXPECT_EQ(call(t, 52), "replaced");
}

TEST(IdentityMethodsTest, ErrorCodeAndDriverInstallation) {
  std::string code;
  std::vector<bool> installs;
  IdentityDeps deps;
  deps.errorCode = [&] { return code; };
  deps.installDriver = [&](bool install) { installs.push_back(install); };
  MethodTable t;
  registerIdentityMethods(t, deps);
  EXPECT_EQ(call(t, 86), "");
  code = "002";
  // code is captured by reference, so the change shows on the next call.
  EXPECT_EQ(call(t, 86), "002");

  struct Case {
    CallArgs args;
    const char* result;
  };
  const Case cases[] = {
      {{u"true"}, ""},
      {{u"TRUE"}, ""},
      {{u"false"}, ""},
      {{u"true", u"x"}, "bad params"},
      {{Variant(true)}, "bad params"},
  };
  // Comparison is exact, so "TRUE" removes; two arguments or a non-string argument give bad params
  // and never reach installDriver, leaving three recorded calls.
  for (const Case& c : cases) EXPECT_EQ(call(t, 83, c.args), c.result);
  EXPECT_EQ(installs, (std::vector<bool>{true, false, false}));
  BridgeResult r;
  t.at(83)({u"true"}, r);
  // After a valid call the result is cleared to the empty kind, not set to an empty string.
  EXPECT_EQ(r.kind, BridgeResult::Kind::kEmpty);
}

}  // namespace
}  // namespace veltrisko::bridge
