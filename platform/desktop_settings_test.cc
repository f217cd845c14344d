// GSettings on a real dconf database, on a session bus of the test's own
// (dbus-daemon starts dconf-service on demand), with the configuration
// folder in a temporary folder.

#include "platform/desktop_settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/run_program.h"
#include "testing/temp_dir.h"

// Passed to posix_spawnp so the daemon inherits the environment set just before.
extern char** environ;

namespace veltrisko {
namespace {

constexpr const char* kHttp = "org.gnome.system.proxy.http";

class DesktopSettingsTest : public testing::Test {
 protected:
  // One bus for the whole process: GIO picks its backend and bus once.
  static void SetUpTestSuite() {
    // HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR all point into this folder, so the dconf database
    // the tests write is their own.
    home_ = new TempDir;
    const std::string root = home_->path().string();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    // Set before any GSettings call, since GIO picks its backend once per process.
    setenv("GSETTINGS_BACKEND", "dconf", 1);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's standard output is the pipe's write end; --print-address=1 writes the bus
    // address to descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"dbus-daemon", "--session",         "--nofork",
                          "--nopidfile", "--print-address=1", nullptr};
    if (posix_spawnp(&bus_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      bus_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // This process drops its copy of the write end, so the read below ends with end-of-file if the
    // daemon exits without printing.
    close(out[1]);
    char buf[512] = {};
    // No read after a failed spawn; the empty address then makes SetUp skip every test.
    ssize_t n = bus_ > 0 ? read(out[0], buf, sizeof buf - 1) : -1;
    close(out[0]);
    std::string address(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    if (!address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Kept even when empty, so SetUp can tell that no bus is there.
    bus_address_ = new std::string(address);
    // GIO ends a process whose shared session-bus connection closes; this
    // bus goes before the test process does. The reference is kept so that
    // dconf shares this very connection.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
      g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  static void TearDownTestSuite() {
    // Only a daemon that was started is stopped and reaped.
    if (bus_ > 0) {
      kill(bus_, SIGTERM);
      waitpid(bus_, nullptr, 0);
    }
    delete home_;
    delete bus_address_;
  }
  void SetUp() override {
    if (!bus_address_ || bus_address_->empty()) GTEST_SKIP() << "no dbus-daemon";
    // hasSchema also fails when GIO fell back to a backend kept only in memory, which would make
    // the gsettingsGet checks meaningless.
    if (!settings_->hasSchema("org.gnome.system.proxy"))
      GTEST_SKIP() << "no GNOME proxy schema (gsettings-desktop-schemas)";
  }

  // What another program reads from the database.
  static std::string gsettingsGet(const char* schema, const char* key) {
    RunOptions o;
    o.capture_output = true;
    // gsettings is a separate process, so it sees only what reached the database; its output ends
    // with a line break. On failure the status text goes into the comparison and shows why.
    Result<ProgramExit> exit = runProgram({"gsettings", "get", schema, key}, o);
    return exit.isOk() ? exit->output : exit.status().toString();
  }

  static inline TempDir* home_ = nullptr;
  static inline pid_t bus_ = -1;
  static inline std::string* bus_address_ = nullptr;
  // A new instance for each test; the GIO state behind it is shared by the whole suite.
  std::unique_ptr<DesktopSettings> settings_ = gioDesktopSettings();
};

TEST_F(DesktopSettingsTest, UserValuesReachOtherProgramsAndGoBackToTheDefault) {
  // A fresh database has no user value for host, so userValue gives nothing while value gives the
  // default.
  ASSERT_EQ(std::optional<std::string>(), *settings_->userValue(kHttp, "host"));
  ASSERT_EQ("''", *settings_->value(kHttp, "host"));
  EXPECT_EQ("8080", *settings_->value(kHttp, "port"));

  ASSERT_TRUE(settings_->setValue(kHttp, "host", "'127.0.0.1'").isOk());
  ASSERT_TRUE(settings_->setValue(kHttp, "port", "8421").isOk());
  ASSERT_TRUE(settings_->setValue("org.gnome.system.proxy", "mode", "'manual'").isOk());
  // Written out before another program reads the database.
  ASSERT_TRUE(settings_->sync().isOk());
  EXPECT_EQ("'127.0.0.1'\n", gsettingsGet(kHttp, "host"));
  EXPECT_EQ("8421\n", gsettingsGet(kHttp, "port"));
  EXPECT_EQ("'manual'\n", gsettingsGet("org.gnome.system.proxy", "mode"));
  // userValue gives GVariant text without the line break gsettings prints.
  EXPECT_EQ("8421", settings_->userValue(kHttp, "port")->value_or(""));

  ASSERT_TRUE(settings_->reset(kHttp, "port").isOk());
  ASSERT_TRUE(settings_->reset(kHttp, "host").isOk());
  ASSERT_TRUE(settings_->reset("org.gnome.system.proxy", "mode").isOk());
  ASSERT_TRUE(settings_->sync().isOk());
  EXPECT_EQ("8080\n", gsettingsGet(kHttp, "port"));
  EXPECT_EQ(std::optional<std::string>(), *settings_->userValue(kHttp, "port"));
}

TEST_F(DesktopSettingsTest, WrongValuesAndUnknownNamesAreErrorsNotCrashes) {
  // Each is refused with kInvalidArgument, either because the text does not parse as the key's
  // type or because the range check fails.
  EXPECT_EQ(StatusCode::kInvalidArgument, settings_->setValue(kHttp, "port", "'text'").code());
  EXPECT_EQ(StatusCode::kInvalidArgument, settings_->setValue(kHttp, "port", "70000").code());
  EXPECT_EQ(StatusCode::kInvalidArgument,
            settings_->setValue("org.gnome.system.proxy", "mode", "'sideways'").code());
  // An unknown key or schema gives kNotFound from open instead of GIO ending the process.
  EXPECT_EQ(StatusCode::kNotFound, settings_->setValue(kHttp, "nokey", "1").code());
  EXPECT_EQ(StatusCode::kNotFound, settings_->value("org.example.none", "k").status().code());
  EXPECT_FALSE(settings_->hasSchema("org.example.none"));
  // None of the refused writes changed the port, which still has its default.
  EXPECT_EQ("8080", *settings_->value(kHttp, "port"));
}

}  // namespace
}  // namespace veltrisko
