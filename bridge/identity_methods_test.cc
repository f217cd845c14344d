#include "bridge/identity_methods.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/text.h"
#include "bridge/bridge_settings.h"
#include "bridge/http_test_server.h"
#include "platform/registry_store.h"

namespace veltrisko::bridge {
namespace {

using testing::TempDir;
using testing::writeFileBytes;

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
  EXPECT_EQ(call(injected, 57, {u"ignored", int32_t{3}}), "900150983cd24fb0d6963f7d28e17f72_26");

  MethodTable real;
  registerIdentityMethods(real, {});
  std::string first = call(real, 57);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}(_77)?(_26)?"))) << first;
  EXPECT_EQ(call(real, 57), first);
}

TEST(RootFileSystemUuidTest, FindsTheDeviceOfTheLastRootMount) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("dev/disk/by-uuid"));
  writeFileBytes(tmp.file("dev/sdz1"), "");
  writeFileBytes(tmp.file("dev/sdz2"), "");
  std::filesystem::create_symlink("../../sdz1", tmp.file("dev/disk/by-uuid/1111-AAAA"));
  std::filesystem::create_symlink("../../sdz2", tmp.file("dev/disk/by-uuid/2222-bbbb"));
  const std::string mountinfo = tmp.file("mountinfo");
  writeFileBytes(mountinfo,
                 "1 0 0:1 / / rw - rootfs rootfs rw\n"
                 "22 1 8:1 / /mnt\\040x rw shared:1 - ext4 " +
                     tmp.file("dev/sdz1") +
                     " rw\n"
                     "23 1 254:77 / / rw,relatime shared:2 master:3 - ext4 " +
                     tmp.file("dev/sdz2") +
                     " rw\n"
                     "24 23 0:5 / /proc rw - proc proc rw\n");
  EXPECT_EQ(rootFileSystemUuid(mountinfo, tmp.file("dev/disk/by-uuid")), "2222-bbbb");

  writeFileBytes(mountinfo, "23 1 0:31 / / rw - overlay overlay rw\n");
  EXPECT_EQ(rootFileSystemUuid(mountinfo, tmp.file("dev/disk/by-uuid")), "");
  EXPECT_EQ(rootFileSystemUuid(tmp.file("missing"), tmp.file("dev/disk/by-uuid")), "");
}

TEST(ProcessorIdentificationTest, OneTextPerPackage) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string cpuinfo;
    std::string id;
  };
  const Case cases[] = {
      {"x86, two packages",
       "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
       "model name\t: Some CPU @ 3.60GHz\nstepping\t: 10\ncpu MHz\t\t: 3600.000\n"
       "physical id\t: 0\n\n"
       "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
       "stepping\t: 10\ncpu MHz\t\t: 800.000\nphysical id\t: 0\n\n"
       "processor\t: 2\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
       "stepping\t: 4\nphysical id\t: 1\n",
       "GenuineIntel-6-158-10;GenuineIntel-6-85-4"},
      {"arm",
       "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU architecture: 8\n"
       "CPU variant\t: 0x0\nCPU part\t: 0xd08\nCPU revision\t: 3\n\n",
       "0x41-8-0x0-0xd08-3"},
      {"nothing known", "processor\t: 0\ncpu MHz\t: 1.0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFileBytes(tmp.file("cpuinfo"), c.cpuinfo);
    EXPECT_EQ(processorIdentification(tmp.file("cpuinfo")), c.id);
  }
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
  for (const Case& c : cases) EXPECT_EQ(call(t, 83, c.args), c.result);
  EXPECT_EQ(installs, (std::vector<bool>{true, false, false}));
  BridgeResult r;
  t.at(83)({u"true"}, r);
  EXPECT_EQ(r.kind, BridgeResult::Kind::kEmpty);
}

}  // namespace
}  // namespace veltrisko::bridge
