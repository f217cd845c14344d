#include "service/driver_service.h"

#include <filesystem>

#include "platform/paths.h"

namespace veltrisko::service {
namespace {

constexpr auto kPasswordTime = std::chrono::minutes(10);

std::string serviceProgram(const DriverServiceOptions& options) {
  if (!options.program.empty()) return options.program;
  Result<std::string> folder = executableFolder();
  if (!folder.isOk()) return {};
  return (*folder == "/" ? std::string() : *folder) + "/" + kServiceProgramName;
}

}  // namespace

std::vector<std::string> driverServiceCommand(bool install, const DriverServiceOptions& options) {
  const bool as_root = options.as_root.value_or(runsAsRoot());
  std::vector<std::string> argv;
  if (!as_root) argv.push_back("pkexec");
  argv.push_back(serviceProgram(options));
  if (install) {
    argv.insert(argv.end(), {"install", "--port", std::to_string(options.port)});
  } else {
    argv.push_back("remove");
  }
  return argv;
}

Status installDriverService(bool install, const DriverServiceOptions& options) {
  if (install && options.port == 0) return Status::invalidArgument("no transparent port");
  std::vector<std::string> argv = driverServiceCommand(install, options);
  const std::string& program = argv[argv[0] == "pkexec" ? 1 : 0];
  std::error_code ec;
  if (program.empty() || !std::filesystem::is_regular_file(program, ec))
    return Status::notFound("no service program " + program);
  Result<ProgramExit> exit = options.run ? options.run(argv) : runProgram(argv, {kPasswordTime});
  if (!exit.isOk()) return exit.status();
  if (exit->exit_code != 0)
    return Status::permissionDenied(argv[0] + " ended with " + std::to_string(exit->exit_code));
  return Status::ok();
}

}  // namespace veltrisko::service
