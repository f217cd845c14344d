#include "service/service_install.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "service/redirect_rules.h"
#include "service/templates.h"

namespace veltrisko::service {

std::string renderUnit(std::string_view program, uint16_t port) {
  const std::string port_text = std::to_string(port);
  return fillTemplate(kUnitTemplate, {{"PROGRAM", program}, {"PORT", port_text}});
}

Status installService(std::string_view program, uint16_t port, const std::string& unit_folder,
                      SystemServices& services) {
  if (program.empty() || program.front() != '/')
    return Status::invalidArgument("the service program needs an absolute path");
  // A unit file names its program on a line of its own; a path with blanks
  // or line breaks would change what the unit runs.
  for (char c : program)
    if (c <= ' ' || c == '\\' || c == '"' || c == '\'' || c == '%' || c == 0x7f)
      return Status::invalidArgument("the service program's path cannot go into a unit file");
  if (port == 0) return Status::invalidArgument("port 0");
  const std::string path = unit_folder + "/" + std::string(kUnitFileName);
  std::optional<std::string> before;
  if (std::ifstream in(path, std::ios::binary); in) {
    std::stringstream text;
    text << in.rdbuf();
    before = text.str();
  }
  if (Status s = writeFileAtomically(path, renderUnit(program, port)); !s.isOk()) return s;
  // Whatever the umask: administrators expect unit files readable by all.
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms(0644), ignored);
  Status s = services.reload();
  if (s.isOk()) s = services.enable(kUnitFileName);
  if (!s.isOk()) {
    // Not installed after all: the unit file is what it was (a manager that
    // cannot be reached must not find a new unit at the next boot).
    if (before)
      (void)writeFileAtomically(path, *before);
    else
      std::filesystem::remove(path, ignored);
    (void)services.reload();
    return s;
  }
  // A unit that does not start stays installed, as the operation installs
  // first and starts second.
  return services.restart(kUnitFileName);
}

Status removeService(const std::string& unit_folder, SystemServices& services) {
  const std::string path = unit_folder + "/" + std::string(kUnitFileName);
  Status first;
  auto keep = [&](Status s) {
    if (first.isOk() && !s.isOk()) first = std::move(s);
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Not installed (or installed by hand elsewhere, which is not ours to
    // take away): nothing to do.
    return Status::ok();
  }
  // A unit the manager does not know is not running.
  if (Status s = services.stop(kUnitFileName); s.code() != StatusCode::kNotFound) keep(s);
  keep(services.disable(kUnitFileName));
  if (!std::filesystem::remove(path, ec) && ec) keep(Status::ioError(path + ": " + ec.message()));
  keep(services.reload());
  return first;
}

}  // namespace veltrisko::service
