/*
 * Tests renderUnit, installService and removeService against a temporary folder and
 * FakeSystemServices. The fake records each manager request as text such as "enable
 * veltrisk.service" in calls, and refuses the requests named in fail. The tests check the unit's
 * text, the exact order of manager calls, and the unit file's presence, content and mode. They
 * also check that a refused reload or enable leaves the folder as it was, while a refused restart
 * leaves the unit installed.
 */
#include "service/service_install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_system_services.h"
#include "testing/temp_dir.h"

namespace veltrisko::service {
namespace {

// The unit must run the program's watch command with the port, run its unload command after it
// stops, and leave no "@PORT@" or "@PROGRAM@" marker unfilled.
TEST(ServiceInstallTest, UnitRunsTheProgramAtBootAndTakesTheRulesAwayWhenItStops) {
  const std::string unit = renderUnit("/usr/lib/veltrisko/veltrisko-service", 8422);
  SCOPED_TRACE(unit);
  // Each expected line is searched for together with the newline on either side, so it must stand
  // as a whole line of the unit and not just appear inside another line.
  for (const char* line : {
           "\nType=notify\n",
           "\nExecStart=/usr/lib/veltrisko/veltrisko-service watch --port 8422\n",
           "\nExecStopPost=/usr/lib/veltrisko/veltrisko-service unload\n",
           "\nRestart=on-failure\n",
           "\nRuntimeDirectory=veltrisk\n",
           "\n[Install]\nWantedBy=multi-user.target\n",
       })
    EXPECT_NE(std::string::npos, unit.find(line)) << line;
  EXPECT_EQ(std::string::npos, unit.find("@PORT@"));
  EXPECT_EQ(std::string::npos, unit.find("@PROGRAM@"));
}

TEST(ServiceInstallTest, InstallingTwiceRewritesAndRestarts) {
  TempDir dir;
  FakeSystemServices services;
  const std::string folder = dir.path().string();
  ASSERT_TRUE(installService("/opt/veltrisko/veltrisko-service", 8422, folder, services).isOk());
  EXPECT_EQ(
      (std::vector<std::string>{"reload", "enable veltrisk.service", "restart veltrisk.service"}),
      services.calls);
  const auto unit_path = dir.path() / "veltrisk.service";
  EXPECT_EQ(renderUnit("/opt/veltrisko/veltrisko-service", 8422), readTestFile(unit_path));
  // Masking with perms::mask compares only the permission bits, which installService sets to 0644
  // whatever the umask.
  EXPECT_EQ(std::filesystem::perms(0644),
            std::filesystem::status(unit_path).permissions() & std::filesystem::perms::mask);

  // Clearing the record checks the second install on its own; moving the port from 8422 to 9000
  // shows that the file is rewritten rather than kept.
  services.calls.clear();
  ASSERT_TRUE(installService("/opt/veltrisko/veltrisko-service", 9000, folder, services).isOk());
  EXPECT_EQ(
      (std::vector<std::string>{"reload", "enable veltrisk.service", "restart veltrisk.service"}),
      services.calls);
  EXPECT_NE(std::string::npos, readTestFile(unit_path).find("watch --port 9000\n"));
}

TEST(ServiceInstallTest, InstallRefusesWhatWouldChangeTheUnitAndStopsAtAFailure) {
  TempDir dir;
  const std::string folder = dir.path().string();
  // A relative path, a path with a blank, one whose line break would add a directive, and one with
  // "%" are each refused before any manager call or file write.
  for (const char* program : {"veltrisko-service", "/opt/a b/veltrisko-service",
                              "/opt/x\nExecStartPre=/bin/evil", "/opt/%h/veltrisko-service"}) {
    SCOPED_TRACE(program);
    FakeSystemServices services;
    EXPECT_EQ(StatusCode::kInvalidArgument, installService(program, 8422, folder, services).code());
    EXPECT_TRUE(services.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "veltrisk.service"));
  }
  // No manager to take the unit: the folder is as it was, with or without
  // an earlier unit.
  for (const char* failing : {"reload", "enable veltrisk.service"}) {
    SCOPED_TRACE(failing);
    FakeSystemServices services;
    // The named request is refused. First there is no earlier unit, so the file must be gone
    // afterwards; then an earlier unit is written, and it must come back byte for byte.
    services.fail = {failing};
    EXPECT_FALSE(installService("/opt/veltrisko/veltrisko-service", 8422, folder, services).isOk());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "veltrisk.service"));
    dir.write("veltrisk.service", "[Unit]\n# earlier\n");
    EXPECT_FALSE(installService("/opt/veltrisko/veltrisko-service", 8422, folder, services).isOk());
    EXPECT_EQ("[Unit]\n# earlier\n", readTestFile(dir.path() / "veltrisk.service"));
    // Deletes the earlier unit so that the next failing request starts again from an empty folder.
    std::filesystem::remove(dir.path() / "veltrisk.service");
  }
  // It does not start: installed all the same.
  FakeSystemServices services;
  // Only restart is refused: install reports the failure, yet all three calls ran and the unit
  // file stays.
  services.fail = {"restart veltrisk.service"};
  EXPECT_FALSE(installService("/opt/veltrisko/veltrisko-service", 8422, folder, services).isOk());
  EXPECT_EQ(
      (std::vector<std::string>{"reload", "enable veltrisk.service", "restart veltrisk.service"}),
      services.calls);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "veltrisk.service"));
}

TEST(ServiceInstallTest, RemoveStopsDisablesAndDeletesTheUnitOnly) {
  TempDir dir;
  const std::string folder = dir.path().string();
  // The program's files beside the unit are not the unit's.
  dir.write("veltrisko-service", "program");
  FakeSystemServices services;

  // Not installed: nothing happens.
  EXPECT_TRUE(removeService(folder, services).isOk());
  // Without a unit file, removeService returns before asking the manager anything.
  EXPECT_TRUE(services.calls.empty());

  ASSERT_TRUE(installService("/opt/veltrisko/veltrisko-service", 8422, folder, services).isOk());
  services.calls.clear();
  EXPECT_TRUE(removeService(folder, services).isOk());
  EXPECT_EQ(
      (std::vector<std::string>{"stop veltrisk.service", "disable veltrisk.service", "reload"}),
      services.calls);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "veltrisk.service"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "veltrisko-service"));

  // A unit file the manager never loaded (it was not running) goes too; a
  // failing step does not keep the others from being tried.
  dir.write("veltrisk.service", "[Unit]\n");
  // A new fake that has seen no install; its refused disable must not stop the stop, the reload or
  // the deletion, and the refusal is what gets returned.
  FakeSystemServices fresh;
  fresh.fail = {"disable veltrisk.service"};
  EXPECT_FALSE(removeService(folder, fresh).isOk());
  EXPECT_EQ(
      (std::vector<std::string>{"stop veltrisk.service", "disable veltrisk.service", "reload"}),
      fresh.calls);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "veltrisk.service"));
}

}  // namespace
}  // namespace veltrisko::service
