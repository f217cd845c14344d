/*
 * Feeds both machine facts hand-made mountinfo and cpuinfo files in a temporary folder, so the
 * results do not depend on the machine running the test.
 */
#include "platform/machine_facts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

TEST(RootFileSystemUuidTest, FindsTheDeviceOfTheLastRootMount) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("dev/disk/by-uuid"));
  tmp.write("dev/sdz1", "");
  tmp.write("dev/sdz2", "");
  // The by-uuid entries are relative links to regular files, not block devices, so only the
  // source-path comparison can pick a name.
  std::filesystem::create_symlink("../../sdz1", tmp.file("dev/disk/by-uuid/1111-AAAA"));
  std::filesystem::create_symlink("../../sdz2", tmp.file("dev/disk/by-uuid/2222-bbbb"));
  const std::string mountinfo = tmp.file("mountinfo");
  // The table holds an early rootfs on "/", a mount on the escaped "/mnt\040x" and a later ext4
  // root with optional fields on sdz2. The later root wins, so the expected name is "2222-bbbb".
  tmp.write(mountinfo,
            "1 0 0:1 / / rw - rootfs rootfs rw\n"
            "22 1 8:1 / /mnt\\040x rw shared:1 - ext4 " +
                tmp.file("dev/sdz1") +
                " rw\n"
                "23 1 254:77 / / rw,relatime shared:2 master:3 - ext4 " +
                tmp.file("dev/sdz2") +
                " rw\n"
                "24 23 0:5 / /proc rw - proc proc rw\n");
  EXPECT_EQ(rootFileSystemUuid(mountinfo, tmp.file("dev/disk/by-uuid")), "2222-bbbb");

  // An overlay root: device 0:31 matches no link, and its source "overlay" is not a path, so there
  // is no UUID.
  tmp.write(mountinfo, "23 1 0:31 / / rw - overlay overlay rw\n");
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
  // In the x86 case processors 0 and 1 share physical id 0, so only processor 0 contributes.
  // "model name" is not taken for "model", and cpu MHz is ignored. The ARM case has no physical id
  // and forms one package; the last case has no known field and gives "".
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
    tmp.write("cpuinfo", c.cpuinfo);
    EXPECT_EQ(processorIdentification(tmp.file("cpuinfo")), c.id);
  }
}

}  // namespace
}  // namespace veltrisko
