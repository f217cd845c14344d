/*
 * Checks how the service program is installed or removed. The command is built from the install
 * flag and DriverServiceOptions, and installDriverService checks the program file before calling
 * options.run. Results and exit codes are mapped to status codes.
 */
#include "service/driver_service.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace veltrisko::service {
namespace {

// Without root the command starts with pkexec. Only install adds "--port" and the port.
TEST(DriverServiceTest, CommandAsksForThePasswordUnlessRoot) {
  struct Case {
    bool install, as_root;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {true, false, {"pkexec", "/p/veltrisko-service", "install", "--port", "8422"}},
      {false, false, {"pkexec", "/p/veltrisko-service", "remove"}},
      {true, true, {"/p/veltrisko-service", "install", "--port", "8422"}},
      {false, true, {"/p/veltrisko-service", "remove"}},
  };
  for (const Case& c : cases) {
    // Labels each failure with the case's install and as_root flags.
    SCOPED_TRACE(testing::Message() << c.install << c.as_root);
    DriverServiceOptions options;
    options.program = "/p/veltrisko-service";
    options.port = 8422;
    options.as_root = c.as_root;
    EXPECT_EQ(c.argv, driverServiceCommand(c.install, options));
  }
}

// A missing program returns kNotFound before the runner is called. A runner that reports exit code
// 126 returns kPermissionDenied.
TEST(DriverServiceTest, FailuresAreQuietAndRunNothingWithoutTheProgram) {
  TempDir dir;
  std::vector<std::vector<std::string>> ran;
  DriverServiceOptions options;
  options.port = 8422;
  options.as_root = false;
  options.run = [&](const std::vector<std::string>& argv) -> Result<ProgramExit> {
    ran.push_back(argv);
    ProgramExit exit;
    exit.exit_code = 126;  // pkexec: the password was refused
    return exit;
  };
  options.program = (dir.path() / "veltrisko-service").string();
  EXPECT_EQ(StatusCode::kNotFound, installDriverService(true, options).code());
  // The runner was never called for the missing file.
  EXPECT_TRUE(ran.empty());

  dir.write("veltrisko-service", "#!/bin/sh\n");
  EXPECT_EQ(StatusCode::kPermissionDenied, installDriverService(true, options).code());
  ASSERT_EQ(1u, ran.size());
  EXPECT_EQ("pkexec", ran[0][0]);
}

// Uses the default runner, with as_root set so no pkexec is added. The script writes its arguments
// to a file, and the test reads that file back.
TEST(DriverServiceTest, RunsTheServiceProgram) {
  // The real command runner with a stand-in program that records its
  // arguments: what pkexec would start.
  TempDir dir;
  const std::string record = (dir.path() / "args").string();
  dir.write("veltrisko-service", "#!/bin/sh\necho \"$@\" > " + record + "\n");
  // The mode bits are needed so the real runner can execute the script.
  std::filesystem::permissions(dir.path() / "veltrisko-service", std::filesystem::perms(0755));
  DriverServiceOptions options;
  options.program = (dir.path() / "veltrisko-service").string();
  options.port = 9123;
  options.as_root = true;
  ASSERT_TRUE(installDriverService(true, options).isOk());
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ("install --port 9123", line);
}

}  // namespace
}  // namespace veltrisko::service
