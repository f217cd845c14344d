/*
 * Carries out service-manager requests by sending one method call per request to the systemd
 * manager object on the system bus through sd-bus. Each public method supplies a lambda that
 * appends its arguments, and callManager wraps that lambda in a complete round trip. The round
 * trip opens a fresh connection, builds and sends the message with a 30-second timeout, turns a
 * D-Bus error name into a Status code and frees every handle. No state is kept between calls, so
 * the methods can be called in any order. notifyServiceReady is separate and only sends the
 * readiness notification.
 */
#include "platform/system_services.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <string>

#include "platform/paths.h"

namespace veltrisko {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// One call on the manager with the arguments `fill` appends.
template <typename Fill>
Status callManager(const char* method, Fill fill) {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  // sd-bus reports failures as negative errno values, so the sign is flipped before the code is
  // turned into text.
  if (rc < 0) return Status::unavailable(std::string("system bus: ") + errnoText(-rc));
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  rc = sd_bus_message_new_method_call(bus, &call, kDestination, kPath, kManager, method);
  if (rc >= 0) rc = fill(call);
  // The timeout is given in microseconds: 30 * 1000 * 1000 is 30 seconds. The reply's contents are
  // never read, so only success or the error counts.
  if (rc >= 0) rc = sd_bus_call(bus, call, 30 * 1000 * 1000, &error, &reply);
  Status status;
  if (rc < 0) {
    std::string text =
        std::string(method) + ": " + (sd_bus_error_is_set(&error) ? error.message : errnoText(-rc));
    // A failure that happened locally leaves `error` unset, so none of these names match and the
    // result is ioError with the errno text.
    if (sd_bus_error_has_name(&error, "org.freedesktop.systemd1.NoSuchUnit"))
      status = Status::notFound(text);
    else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
             sd_bus_error_has_name(&error,
                                   "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"))
      status = Status::permissionDenied(text);
    else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
             sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      status = Status::unavailable(text);
    else
      status = Status::ioError(text);
  }
  // Cleanup runs on both the success and failure paths because the status is settled first; the
  // reply is freed before the call it answers.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  // Flushes any queued output before closing, then drops the connection that was opened for this
  // one call.
  sd_bus_flush_close_unref(bus);
  return status;
}

class SystemdServices : public SystemServices {
 public:
  Status reload() override {
    // Reload takes no arguments, so the filler appends nothing and reports success.
    return callManager("Reload", [](sd_bus_message*) { return 0; });
  }
  Status enable(std::string_view unit) override {
    std::string name(unit);
    // EnableUnitFiles(files, runtime = false, force = true): a link left by
    // an earlier installation is replaced.
    return callManager("EnableUnitFiles", [&](sd_bus_message* m) {
      // The array points into `name`, which outlives the call because callManager runs the lambda
      // before it returns.
      int rc = sd_bus_message_append_strv(m, strv(name).data());
      return rc < 0 ? rc : sd_bus_message_append(m, "bb", 0, 1);
    });
  }
  Status disable(std::string_view unit) override {
    std::string name(unit);
    return callManager("DisableUnitFiles", [&](sd_bus_message* m) {
      int rc = sd_bus_message_append_strv(m, strv(name).data());
      // The single flag is `runtime = false`, so the links are removed from the persistent
      // configuration.
      return rc < 0 ? rc : sd_bus_message_append(m, "b", 0);
    });
  }
  Status restart(std::string_view unit) override { return job("RestartUnit", unit); }
  Status stop(std::string_view unit) override { return job("StopUnit", unit); }

 private:
  // A null-terminated list with one entry, the form that sd_bus_message_append_strv reads.
  struct Strv {
    char* items[2];
    char** data() { return items; }
  };
  // The returned array borrows the string's buffer, so the string must not change or be destroyed
  // while the array is in use.
  static Strv strv(std::string& name) { return Strv{{name.data(), nullptr}}; }

  static Status job(const char* method, std::string_view unit) {
    std::string name(unit);
    return callManager(method, [&](sd_bus_message* m) {
      // The job mode "replace" lets this job take the place of a conflicting job that is already
      // queued for the unit.
      return sd_bus_message_append(m, "ss", name.c_str(), "replace");
    });
  }
};

}  // namespace

// The object holds no state, so each instance behaves the same.
std::unique_ptr<SystemServices> systemdServices() { return std::make_unique<SystemdServices>(); }

}  // namespace veltrisko

namespace veltrisko {

// The result is discarded, and 0 leaves NOTIFY_SOCKET in the environment.
void notifyServiceReady() { (void)sd_notify(0, "READY=1"); }

}  // namespace veltrisko
