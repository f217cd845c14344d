/*
 * Tests the process methods end to end. Each test builds a MethodTable from the fixture's deps_,
 * calls its entries by dispid with string or number arguments, and compares the UTF-8 text answer.
 * The started programs are copies of a small recorder script that leaves its arguments, working
 * folder and uid in a ".out" file, so a test can read back exactly what the program was handed.
 * Setting open_command, elevate_command or consoleUid in deps_ sends those helpers to recorders as
 * well. Process lookups run against renamed copies of sleep or against FakeProcessTable. deps_
 * must be set before table() is called, because registration takes its own copy.
 */
#include "bridge/process_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "bridge/http_test_server.h"
#include "platform/run_program.h"
#include "testing/fake_process_table.h"

namespace veltrisko::bridge {
namespace {

using testing::readFileBytes;
using testing::TempDir;
using testing::writeFileBytes;

// A script that writes its arguments, one a line, and then its working folder
// to the file named by its own name with ".out" appended.
constexpr char kRecorder[] =
    "#!/bin/sh\nout=\"$(dirname \"$0\")/$(basename \"$0\").out\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
    "printf 'pwd=%s\\nuid=%s\\n' \"$(pwd)\" \"$(id -u)\" >> \"$out.tmp\"\nmv \"$out.tmp\" "
    "\"$out\"\n";

// The script writes into "<name>.tmp" and then renames it to "<name>.out", so once the ".out" file
// exists it is complete. The executable bit lets the program be started directly, with no shell in
// between.
std::string makeRecorder(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  writeFileBytes(path, kRecorder);
  chmod(path.c_str(), 0755);
  return path;
}

// Waits (bounded) for a file written by a program that was not waited for.
std::string awaitFile(const std::string& path) {
  // This allows at most 400 polls of 50 ms, about 20 seconds, and then reads whatever is there.
  // Existence is enough to proceed because the recorder renames its file into place only once it
  // is fully written.
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return readFileBytes(path);
}

class ProcessMethodsTest : public ::testing::Test {
 protected:
  // Each call registers from the current deps_, so a test that changes deps_ afterwards builds a
  // second table, as the declined, nobody and nobody_there tables do.
  MethodTable table() {
    MethodTable t;
    registerProcessMethods(t, deps_);
    return t;
  }
  // The answer is read back as text. Argument errors come back as the text "bad params" rather
  // than "true" or "false".
  std::string call(MethodTable& t, int dispid, const CallArgs& args) {
    BridgeResult r;
    t.at(dispid)(args, r);
    return utf16ToUtf8(r.text);
  }
  static CallArgs args(std::initializer_list<std::string> texts) {
    CallArgs a;
    for (const std::string& t : texts) a.push_back(utf8ToUtf16(t));
    return a;
  }

  ProcessDeps deps_;
  TempDir tmp_;
};

// Only the exact, case-sensitive names map to a value; lower case, the empty text and a trailing
// blank all give 0.
TEST(ShowStateTest, ExactNamesOnly) {
  const std::pair<const char16_t*, int> cases[] = {
      {u"SW_SHOW", 5},         {u"SW_SHOWNORMAL", 1}, {u"SW_MAX", 11}, {u"SW_RESTORE", 9},
      {u"SW_SHOWDEFAULT", 10}, {u"sw_show", 0},       {u"", 0},        {u"SW_SHOW ", 0},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(utf16ToUtf8(name));
    EXPECT_EQ(ShowStateFromName(name), value);
  }
}

// The ';' and the backslash-escaped blank would run touch under a shell. Here they stay inside the
// third word, so no "pwned" file appears and the recorder lists exactly three words before pwd=.
// This dispid's output is read at once, with no polling, so it must answer only after the program
// has ended.
TEST_F(ProcessMethodsTest, RunAndWaitStartsProgramWithSplitParametersInFolder) {
  std::string script = makeRecorder(tmp_.str(), "rec.sh");
  std::string work = tmp_.file("work");
  std::filesystem::create_directory(work);
  MethodTable t = table();
  EXPECT_EQ(call(t, 67, args({"open", script, R"(one "two words" x;touch\ pwned)", work, ""})),
            "true");
  EXPECT_EQ(readFileBytes(script + ".out"), "one\ntwo words\nx;touch pwned\npwd=" + work +
                                                "\nuid=" + std::to_string(geteuid()) + "\n");
  EXPECT_FALSE(std::filesystem::exists(work + "/pwned"));

  // A bare name that is not in PATH is looked for in the given folder.
  std::filesystem::remove(script + ".out");
  // The verb is empty and the parameters are empty, so the output holds only the pwd= and uid=
  // lines, with the given folder as the working folder.
  EXPECT_EQ(call(t, 67, args({"", "rec.sh", "", tmp_.str(), "SW_SHOW"})), "true");
  EXPECT_EQ(readFileBytes(script + ".out"),
            "pwd=" + tmp_.str() + "\nuid=" + std::to_string(geteuid()) + "\n");
}

// Dispid 9 answers without waiting, so the file is polled for instead of being read at once.
TEST_F(ProcessMethodsTest, RunDoesNotWait) {
  std::string script = makeRecorder(tmp_.str(), "rec.sh");
  MethodTable t = table();
  EXPECT_EQ(call(t, 9, args({"open", script, "a", "", "SW_SHOWNORMAL"})), "true");
  EXPECT_EQ(awaitFile(script + ".out").substr(0, 6), "a\npwd=");
}

// Every case goes through both dispids. The last two fail the argument check and answer "bad
// params"; the others pass it and answer "false". The final check shows that no case ever started
// the recorder.
TEST_F(ProcessMethodsTest, RunFailures) {
  std::string script = makeRecorder(tmp_.str(), "rec.sh");
  MethodTable t = table();
  struct Case {
    const char* what;
    CallArgs args;
    const char* result;
  };
  const Case cases[] = {
      {"missing file", args({"open", tmp_.file("none.sh"), "", "", ""}), "false"},
      {"unknown verb", args({"print", script, "", "", ""}), "false"},
      {"unterminated quote", args({"open", script, "\"a", "", ""}), "false"},
      {"missing folder", args({"open", script, "", tmp_.file("no/such"), ""}), "false"},
      {"four strings", args({"open", script, "", ""}), "bad params"},
      {"number", {u"open", Variant(int32_t{1}), u"", u"", u""}, "bad params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(t, 67, c.args), c.result);
    EXPECT_EQ(call(t, 9, c.args), c.result);
  }
  EXPECT_FALSE(std::filesystem::exists(script + ".out"));
}

// The recorder stands in for the default handler. "--flag" shows that the configured words come
// first and the item is appended last. The "ignored" parameter text never reaches the handler.
TEST_F(ProcessMethodsTest, UrlsAndDocumentsGoToTheDefaultHandler) {
  std::string opener = makeRecorder(tmp_.str(), "opener");
  deps_.open_command = {opener, "--flag"};
  writeFileBytes(tmp_.file("doc.txt"), "text");
  writeFileBytes(tmp_.file("-rf"), "text");
  MethodTable t = table();
  struct Case {
    std::string file, directory, recorded;
  };
  // The URL containing a blank arrives as one word. The relative "-rf" is given to the handler as
  // "./-rf", so it cannot be read as an option. A folder is passed as it is.
  const Case cases[] = {
      {"https://example.invalid/a?b=c d", "", "https://example.invalid/a?b=c d"},
      {tmp_.file("doc.txt"), "", tmp_.file("doc.txt")},
      {"-rf", tmp_.str(), "./-rf"},
      {tmp_.str(), "", tmp_.str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(opener + ".out");
    EXPECT_EQ(call(t, 67, args({"open", c.file, "ignored", c.directory, "SW_SHOW"})), "true");
    std::string out = readFileBytes(opener + ".out");
    EXPECT_EQ(out.substr(0, out.find("pwd=")), "--flag\n" + c.recorded + "\n");
  }
}

// The helper receives the program's absolute path (the folder, then "/./rec.sh") followed by the
// split parameters, "-x" and "y z".
TEST_F(ProcessMethodsTest, RunasGoesThroughTheElevationHelperWithAbsolutePath) {
  std::string helper = makeRecorder(tmp_.str(), "elevate");
  makeRecorder(tmp_.str(), "rec.sh");
  deps_.elevate_command = {helper};
  MethodTable t = table();
  EXPECT_EQ(call(t, 67, args({"runas", "rec.sh", "-x 'y z'", tmp_.str(), ""})), "true");
  std::string out = readFileBytes(helper + ".out");
  EXPECT_EQ(out.substr(0, out.find("pwd=")), tmp_.str() + "/./rec.sh\n-x\ny z\n");

  // The user declines: the helper ends with 126 and nothing was started.
  std::string declining = tmp_.file("declining");
  writeFileBytes(declining, "#!/bin/sh\nexit 126\n");
  chmod(declining.c_str(), 0755);
  deps_.elevate_command = {declining};
  MethodTable declined = table();
  EXPECT_EQ(call(declined, 67, args({"runas", "rec.sh", "", tmp_.str(), ""})), "false");
}

// This dispid takes the file first and the verb fourth. Under root, the folder is opened to
// everyone so that the other uid can write its ".out" file, and the uid line must show that uid
// instead of root.
TEST_F(ProcessMethodsTest, RunAsUserTakesFileFirstAndVerbFourth) {
  std::string script = makeRecorder(tmp_.str(), "rec.sh");
  if (geteuid() == 0) {
    // Running as root: the program runs as the user at the console.
    chmod(tmp_.str().c_str(), 0777);
    deps_.consoleUid = [] { return std::optional<uid_t>(65534); };
  }
  MethodTable t = table();
  EXPECT_EQ(call(t, 65, args({script, "p", "", "open", "SW_SHOW"})), "true");
  std::string out = awaitFile(script + ".out");
  std::string uid = geteuid() == 0 ? "65534" : std::to_string(geteuid());
  EXPECT_EQ(out.substr(0, 2), "p\n");
  EXPECT_NE(out.find("uid=" + uid + "\n"), std::string::npos) << out;
  // Four arguments instead of five are rejected before anything is started.
  EXPECT_EQ(call(t, 65, args({script, "", "", "open"})), "bad params");

  // Under root, with no console user to switch to, the call answers "false".
  if (geteuid() == 0) {
    deps_.consoleUid = [] { return std::optional<uid_t>(); };
    MethodTable nobody_there = table();
    EXPECT_EQ(call(nobody_there, 65, args({script, "p", "", "open", "SW_SHOW"})), "false");
  }
}

// The copy of sleep gets a name that includes this test's pid, so no unrelated process can match
// it. Both copies share that name, which is how one kill leaves the other running.
TEST_F(ProcessMethodsTest, FindsAndKillsProcessesByExecutableName) {
  std::string name = "VtSleeper" + std::to_string(getpid());
  std::string copy = tmp_.file(name);
  std::filesystem::copy_file("/bin/sleep", copy);
  chmod(copy.c_str(), 0755);
  Result<pid_t> first = spawnProgram({copy, "60"}, "");
  Result<pid_t> second = spawnProgram({copy, "60"}, "");
  ASSERT_TRUE(first.isOk() && second.isOk());

  MethodTable t = table();
  std::string lower = asciiLowered(name);
  EXPECT_EQ(call(t, 11, args({lower})), "true");
  // The full path does not match, because only the executable name is compared; the name with an
  // extra "x" does not match either.
  EXPECT_EQ(call(t, 11, args({copy})), "false");  // only the name part is compared
  EXPECT_EQ(call(t, 11, args({name + "x"})), "false");
  EXPECT_EQ(call(t, 11, {Variant(int32_t{5})}), "bad params");

  // Each call ends one of the two; a dead one no longer counts once reaped.
  std::vector<pid_t> alive = {*first, *second};
  // Each kill ends one of the two copies. waitpid with WNOHANG reaps whichever has ended and
  // checks that it died by SIGKILL. That pid is then dropped, so the next round looks for the
  // other one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(call(t, 12, args({lower})), "true");
    pid_t ended = -1;
    for (int i = 0; i < 400 && ended < 0; ++i) {
      for (pid_t pid : alive) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
          ended = pid;
        }
      }
      if (ended < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(ended, -1);
    std::erase(alive, ended);
  }
  // Once both copies are reaped, neither the lookup nor the kill finds anything.
  EXPECT_EQ(call(t, 11, args({lower})), "false");
  EXPECT_EQ(call(t, 12, args({lower})), "false");
}

// my_killProcess answers once the process is gone, so the page's next look
// does not find it; nobody reaps these children, and their zombies do not
// count as running.
TEST_F(ProcessMethodsTest, KilledProcessIsGoneWhenTheAnswerComes) {
  // These children are reaped only at the end. After the second kill in a round, both copies are
  // zombies and must not be found, which also shows the first kill's answer came only once its
  // process was gone.
  std::string name = "VtKillMe" + std::to_string(getpid());
  std::string copy = tmp_.file(name);
  std::filesystem::copy_file("/bin/sleep", copy);
  chmod(copy.c_str(), 0755);
  MethodTable t = table();
  std::vector<pid_t> started;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i) {
      Result<pid_t> pid = spawnProgram({copy, "60"}, "");
      ASSERT_TRUE(pid.isOk());
      started.push_back(*pid);
    }
    EXPECT_EQ(call(t, dispidOf(u"my_killProcess"), args({name})), "true");
    EXPECT_EQ(call(t, dispidOf(u"my_isProcessExist"), args({name})), "true");
    EXPECT_EQ(call(t, dispidOf(u"my_killProcess"), args({name})), "true");
    EXPECT_EQ(call(t, dispidOf(u"my_isProcessExist"), args({name})), "false");
    EXPECT_EQ(call(t, dispidOf(u"my_killProcess"), args({name})), "false");
  }
  // All eight children are reaped here, and each must have ended by SIGKILL.
  for (pid_t pid : started) {
    ProgramExit end = waitProgram(pid);
    EXPECT_EQ(SIGKILL, end.signal);
  }
}

// For each way a kill can turn out, the answer follows whether pid 10 is gone. Pid 20 has the same
// name in other letter case and is never signalled, because only the first match in pid order is
// killed.
TEST_F(ProcessMethodsTest, KillAnswersByWhatBecameOfTheProcess) {
  using OnKill = FakeProcessTable::OnKill;
  struct Case {
    const char* what;
    OnKill on_kill;
    const char* killed;
    bool still_running;
  };
  const Case cases[] = {
      {"ends", OnKill::kEnds, "true", false},
      {"outlives the wait", OnKill::kOutlives, "false", true},
      {"may not be signalled", OnKill::kRefuses, "false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto processes = std::make_shared<FakeProcessTable>();
    processes->add(10, "Browser.bin", c.on_kill);
    processes->add(20, "browser.bin");
    deps_.processes = processes;
    MethodTable t = table();
    EXPECT_EQ(call(t, dispidOf(u"my_isProcessExist"), args({"BROWSER.BIN"})), "true");
    EXPECT_EQ(call(t, dispidOf(u"my_killProcess"), args({"browser.bin"})), c.killed);
    EXPECT_EQ(processes->kills(), std::vector<pid_t>{10});  // the first match only
    EXPECT_EQ(c.still_running, processes->isRunning(10));
    EXPECT_TRUE(processes->isRunning(20));
  }
  // A process that has ended (a zombie) is neither found nor signalled.
  auto processes = std::make_shared<FakeProcessTable>();
  processes->add(30, "zombie.bin");
  processes->end(30);
  deps_.processes = processes;
  MethodTable t = table();
  EXPECT_EQ(call(t, dispidOf(u"my_isProcessExist"), args({"zombie.bin"})), "false");
  EXPECT_EQ(call(t, dispidOf(u"my_killProcess"), args({"zombie.bin"})), "false");
  EXPECT_TRUE(processes->kills().empty());
}

// The SID text passes through unchanged. The admin answer ignores its argument and depends only on
// the effective uid.
TEST_F(ProcessMethodsTest, SidAndAdmin) {
  deps_.activeConsoleSid = [] { return std::string("S-1-22-1-1000"); };
  MethodTable t = table();
  EXPECT_EQ(call(t, 64, {}), "S-1-22-1-1000");
  EXPECT_EQ(call(t, 56, {u"ignored"}), geteuid() == 0 ? "true" : "false");
  // With nobody at the console, the result is still a text result, holding the empty string.
  deps_.activeConsoleSid = [] { return std::string(); };
  MethodTable nobody = table();
  BridgeResult r;
  nobody.at(64)({}, r);
  EXPECT_EQ(r.kind, BridgeResult::Kind::kText);
  EXPECT_EQ(r.text, u"");
}

}  // namespace
}  // namespace veltrisko::bridge
