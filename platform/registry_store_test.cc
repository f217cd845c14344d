/*
 * Exercises RegistryStore through openRegistryStore and defaultRegistryStore on a file under each
 * test's env_.root(). Tests often open a second store object on the same path and read through it,
 * so they check persistence across objects as well as behaviour. The two concurrency tests share
 * helpers: each writer creates its own subkey and writes numbered values, and a freshly opened
 * store must then show every name. The two damage tests corrupt the file in different ways and
 * pass it to one checker, which requires every operation to fail, exactly one stderr line naming
 * the path, and the file's bytes to be unchanged.
 */
#include "platform/registry_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testing/scoped_test_env.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

class RegistryStoreTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return env_.root() + "/store/registry.db"; }
  // Each call makes a new store object on the same file, so calling it twice gives a second
  // connection or a reopen.
  std::shared_ptr<RegistryStore> open() { return openRegistryStore(dbPath()); }

  ScopedTestEnv env_;
};

TEST_F(RegistryStoreTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  auto store = open();
  ASSERT_TRUE(store->createKey(RegHive::kLocalMachine, "Software\\Veltrisko"));
  ASSERT_TRUE(store->createKey(RegHive::kLocalMachine, "SOFTWARE\\VELTRISKO\\Sub"));
  // The second createKey spelled the level "SOFTWARE", but the root still lists the spelling from
  // the first call.
  EXPECT_THAT(*store->subkeys(RegHive::kLocalMachine, ""), ElementsAre("Software"));
  EXPECT_THAT(*store->subkeys(RegHive::kLocalMachine, "software"), ElementsAre("Veltrisko"));

  ASSERT_TRUE(store->writeValue(RegHive::kLocalMachine, "software\\veltrisko", "AntiBanner",
                                RegValue::sz("true")));
  // The name differs only in case, so this replaces the value written above; valueNames still
  // shows "AntiBanner".
  ASSERT_TRUE(store->writeValue(RegHive::kLocalMachine, "Software\\Veltrisko", "ANTIBANNER",
                                RegValue::sz("false")));
  EXPECT_THAT(*store->valueNames(RegHive::kLocalMachine, "Software\\Veltrisko"),
              ElementsAre("AntiBanner"));
  EXPECT_EQ(RegValue::sz("false"),
            *store->readValue(RegHive::kLocalMachine, "SOFTWARE\\veltrisko", "antibanner"));
  // Only ASCII letters fold: "É" and "é" are different names.
  ASSERT_TRUE(store->writeValue(RegHive::kLocalMachine, "Software", "\xC3\x89", RegValue::dw(1)));
  // The bytes differ only in a non-ASCII byte, which asciiUpper does not fold, so the second name
  // misses.
  EXPECT_EQ(StatusCode::kNotFound,
            store->readValue(RegHive::kLocalMachine, "Software", "\xC3\xA9").status().code());
  // Empty levels do not count.
  EXPECT_TRUE(store->openKey(RegHive::kLocalMachine, "\\software\\\\veltrisko\\sub\\"));
}

TEST_F(RegistryStoreTest, CurrentUserIsTheRunningUsersTreeUnderUsers) {
  auto store = open();
  const std::string user_key = userSid() + "\\SOFTWARE\\Veltrisko";
  EXPECT_EQ("S-1-22-1-" + std::to_string(getuid()), userSid());
  // The current user's root can be opened without any createKey, because the store provides it
  // from the start.
  EXPECT_TRUE(store->openKey(RegHive::kCurrentUser, ""));  // there from the start

  ASSERT_TRUE(store->createKey(RegHive::kUsers, user_key));
  ASSERT_TRUE(store->writeValue(RegHive::kUsers, user_key, "antibanner", RegValue::sz("true")));
  // This was written through kUsers under the SID path and is read back through kCurrentUser with
  // different letter case, so both hives address the same tree.
  EXPECT_EQ(RegValue::sz("true"),
            *store->readValue(RegHive::kCurrentUser, "Software\\Veltrisko", "antibanner"));

  ASSERT_TRUE(store->writeValue(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko", "showGoodAd",
                                RegValue::sz("false")));
  EXPECT_THAT(*store->valueNames(RegHive::kUsers, user_key),
              ElementsAre("antibanner", "showGoodAd"));
  // The running user's SID key is the only subkey of the kUsers root at this point.
  EXPECT_THAT(*store->subkeys(RegHive::kUsers, ""), ElementsAre(userSid()));
  // Other hives are trees of their own.
  EXPECT_EQ(StatusCode::kNotFound,
            store->openKey(RegHive::kLocalMachine, "SOFTWARE\\Veltrisko").code());
}

// Subkeys come in the registry's order, by name without regard to case;
// values in the order of their first write.
TEST_F(RegistryStoreTest, SubkeysInNameOrderValuesInWriteOrderAcrossReopen) {
  {
    auto store = open();
    for (const char* name : {"c", "a", "b"})
      ASSERT_TRUE(store->createKey(RegHive::kUsers, std::string("K\\") + name));
    ASSERT_TRUE(store->deleteKeyTree(RegHive::kUsers, "K\\a"));
    ASSERT_TRUE(store->createKey(RegHive::kUsers, "K\\A"));
    // "c" already exists, so the stored name stays "c". "a" was deleted above, though, so "A"
    // takes its place with the new spelling.
    ASSERT_TRUE(store->createKey(RegHive::kUsers, "K\\c"));  // exists: keeps its name
    for (const char* name : {"_x", "B2", "b10", "Ab"})
      ASSERT_TRUE(store->createKey(RegHive::kUsers, std::string("K\\") + name));
    for (const char* name : {"z", "y"})
      ASSERT_TRUE(store->writeValue(RegHive::kUsers, "K", name, RegValue::dw(0)));
    ASSERT_TRUE(store->writeValue(RegHive::kUsers, "K", "Z", RegValue::dw(1)));
  }
  auto store = open();
  // The expected order follows registryNameLess. "A" sorts before "Ab" as its prefix. "b10" sorts
  // before "B2" because '1' is below '2' once case is ignored. "_x" sorts last because '_' is
  // above every upper-case letter.
  EXPECT_THAT(*store->subkeys(RegHive::kUsers, "k"),
              ElementsAre("A", "Ab", "b", "b10", "B2", "c", "_x"));
  // Writing "Z" replaced "z" in place, so it neither moved z nor added a third name.
  EXPECT_THAT(*store->valueNames(RegHive::kUsers, "k"), ElementsAre("z", "y"));
  EXPECT_THAT(*store->subkeys(RegHive::kUsers, "k\\c"), IsEmpty());
  // A missing key gives kNotFound rather than an empty list.
  EXPECT_EQ(StatusCode::kNotFound, store->subkeys(RegHive::kUsers, "k\\none").status().code());
}

TEST_F(RegistryStoreTest, DeleteKeyTreeRemovesEverythingBelowAndNothingElse) {
  auto store = open();
  const RegHive h = RegHive::kCurrentUser;
  for (const char* k : {"App\\Del\\One\\Deep", "App\\Del\\Two", "App\\Keep", "App\\Delta"})
    ASSERT_TRUE(store->createKey(h, k));
  ASSERT_TRUE(store->writeValue(h, "App\\Del\\One\\Deep", "v", RegValue::sz("x")));
  ASSERT_TRUE(store->writeValue(h, "App\\Del", "v", RegValue::sz("x")));
  ASSERT_TRUE(store->writeValue(h, "App\\Keep", "v", RegValue::sz("kept")));

  ASSERT_TRUE(store->deleteKeyTree(h, "app\\DEL"));
  for (const char* k : {"App\\Del", "App\\Del\\One", "App\\Del\\One\\Deep", "App\\Del\\Two"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(StatusCode::kNotFound, store->openKey(h, k).code());
  }
  // "Delta" shares the text prefix "Del" but is not below App\Del, so the deletion must follow
  // path levels and not string prefixes.
  EXPECT_THAT(*store->subkeys(h, "App"), ElementsAre("Delta", "Keep"));
  EXPECT_EQ(RegValue::sz("kept"), *store->readValue(h, "App\\Keep", "v"));
  // A key made again under the old name starts empty.
  ASSERT_TRUE(store->createKey(h, "App\\Del"));
  EXPECT_THAT(*store->valueNames(h, "App\\Del"), IsEmpty());
  EXPECT_THAT(*store->subkeys(h, "App\\Del"), IsEmpty());

  EXPECT_EQ(StatusCode::kNotFound, store->deleteKeyTree(h, "App\\Missing").code());
  // Roots stay: a hive's, and the user's hive that HKEY_CURRENT_USER is.
  EXPECT_FALSE(store->deleteKeyTree(RegHive::kLocalMachine, ""));
  // "\\" has only empty levels, so it names the hive root and must be refused like "".
  EXPECT_FALSE(store->deleteKeyTree(h, "\\"));
  // The SID key is the root of the current user's hive, so it is protected like a hive root even
  // though it sits below kUsers.
  EXPECT_FALSE(store->deleteKeyTree(RegHive::kUsers, userSid()));
  EXPECT_TRUE(store->openKey(h, "App\\Keep"));
}

TEST_F(RegistryStoreTest, ValuesKeepTypeAndExactContent) {
  struct Case {
    const char* name;
    RegValue value;
  };
  // The cases cover the empty default-value name, non-ASCII UTF-8, an empty string, an embedded
  // NUL (built with an explicit length of 3), kExpandSz, and DWORD zero, maximum and high-bit
  // values.
  const Case cases[] = {
      {"", RegValue::sz("default value")},
      {"plain", RegValue::sz("caf\xC3\xA9")},
      {"empty", RegValue::sz("")},
      {"nul inside", RegValue::sz(std::string("a\0b", 3))},
      {"expand", RegValue::expandSz("%APPDATA%\\x")},
      {"zero", RegValue::dw(0)},
      {"max", RegValue::dw(0xFFFFFFFFu)},
      {"high bit", RegValue::dw(0x80000000u)},
  };
  auto store = open();
  ASSERT_TRUE(store->createKey(RegHive::kLocalMachine, "T"));
  for (const Case& c : cases)
    ASSERT_TRUE(store->writeValue(RegHive::kLocalMachine, "T", c.name, c.value));
  // Reading through a second object shows the values reached the file and were not only held by
  // the object that wrote them.
  auto reopened = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RegValue> got = reopened->readValue(RegHive::kLocalMachine, "T", c.name);
    ASSERT_TRUE(got) << got.status().toString();
    EXPECT_EQ(c.value, *got);
  }
  // A write replaces type and content.
  ASSERT_TRUE(store->writeValue(RegHive::kLocalMachine, "T", "max", RegValue::sz("5")));
  // The write went through store and the read goes through reopened, so the second object sees the
  // change to both type and content.
  EXPECT_EQ(RegValue::sz("5"), *reopened->readValue(RegHive::kLocalMachine, "T", "max"));

  EXPECT_EQ(StatusCode::kNotFound,
            store->readValue(RegHive::kLocalMachine, "T", "missing").status().code());
  EXPECT_EQ(StatusCode::kNotFound,
            store->writeValue(RegHive::kLocalMachine, "T\\missing", "v", RegValue::dw(1)).code());
  // The value is deleted with different letter case; the second delete then finds nothing and
  // reports kNotFound.
  EXPECT_TRUE(store->deleteValue(RegHive::kLocalMachine, "T", "PLAIN"));
  EXPECT_EQ(StatusCode::kNotFound, store->deleteValue(RegHive::kLocalMachine, "T", "plain").code());
  EXPECT_EQ(StatusCode::kNotFound,
            store->readValue(RegHive::kLocalMachine, "T", "plain").status().code());
}

// With these counts the thread test runs 8 writers expecting 320 value names, and the process test
// runs 4 writers expecting 160.
constexpr int kWriters = 4;
constexpr int kWritesEach = 40;

// Each writer makes its own subkey and values under one shared key, one
// operation at a time.
// Names built with snprintf: GCC 12 at -O3 warns falsely (-Wrestrict) about
// a literal prepended to std::to_string.
std::string shareKey(int writer) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "w%d", writer);
  return buf;
}

// Produces "w<writer>-<i>", unique across writers and indexes, so any lost write shows up as a
// missing name.
std::string shareValue(int writer, int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "w%d-%d", writer, i);
  return buf;
}

bool writeShare(RegistryStore& store, int writer) {
  const std::string key = "Shared\\" + shareKey(writer);
  if (!store.createKey(RegHive::kCurrentUser, key)) return false;
  for (int i = 0; i < kWritesEach; ++i) {
    std::string name = shareValue(writer, i);
    // All writers write into the one shared key "Shared", so concurrent updates to the same key's
    // value list are exercised.
    if (!store.writeValue(RegHive::kCurrentUser, "Shared", name, RegValue::dw(uint32_t(i))))
      return false;
  }
  return true;
}

void expectEveryShare(RegistryStore& store, int writers) {
  std::vector<std::string> want_values, want_keys;
  for (int w = 0; w < writers; ++w) {
    want_keys.push_back(shareKey(w));
    for (int i = 0; i < kWritesEach; ++i) want_values.push_back(shareValue(w, i));
  }
  EXPECT_THAT(*store.valueNames(RegHive::kCurrentUser, "Shared"),
              UnorderedElementsAreArray(want_values));
  EXPECT_THAT(*store.subkeys(RegHive::kCurrentUser, "Shared"),
              UnorderedElementsAreArray(want_keys));
}

TEST_F(RegistryStoreTest, ThreadsWritingAtOnceLoseNothing) {
  auto shared = open();
  std::vector<std::shared_ptr<RegistryStore>> own;
  for (int i = 0; i < kWriters; ++i) own.push_back(open());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Half the threads share one store object, half have a connection each.
  for (int w = 0; w < 2 * kWriters; ++w) {
    // Odd w use the shared object; even w use own[w / 2], so w = 0, 2, 4, 6 each get a distinct
    // own[0..3].
    RegistryStore& store = (w % 2) ? *shared : *own[size_t(w / 2)];
    // The lambda holds a reference into shared or own; both outlive the threads because every
    // thread is joined below before the test returns.
    threads.emplace_back([&store, w, &failures] {
      if (!writeShare(store, w)) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  // A newly opened store checks what reached the file, not what one connection may hold.
  expectEveryShare(*open(), 2 * kWriters);
}

TEST_F(RegistryStoreTest, ProcessesWritingAtOnceLoseNothing) {
  // The children all create the new store file at the same moment too.
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = writeShare(*open(), w);
      // _exit ends the child without running the parent's test teardown or flushing buffers copied
      // from the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // One 60-second deadline covers all children; each is polled with WNOHANG every 5 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      // A child still running at the deadline is killed and then reaped, so it does not outlive
      // the test.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "writer process did not finish";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
  }
  expectEveryShare(*open(), kWriters);
}

// Every operation of a store on a damaged file fails; the reason is one line
// on stderr; the file keeps its bytes.
void expectUnusableAndUntouched(const std::string& path, const std::string& bytes_before) {
  ::testing::internal::CaptureStderr();
  {
    // The store is destroyed at the end of this scope, before stderr is collected, so anything
    // written while closing counts toward the one-line limit.
    auto store = openRegistryStore(path);
    EXPECT_FALSE(store->openKey(RegHive::kCurrentUser, ""));
    EXPECT_FALSE(store->createKey(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko"));
    EXPECT_FALSE(store->writeValue(RegHive::kCurrentUser, "", "v", RegValue::dw(1)));
    Result<RegValue> read = store->readValue(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko", "x");
    ASSERT_FALSE(read);
    // Only the read is checked for kCorrupt; the other operations only have to fail.
    EXPECT_EQ(StatusCode::kCorrupt, read.status().code());
    EXPECT_FALSE(store->subkeys(RegHive::kUsers, ""));
    EXPECT_FALSE(store->deleteKeyTree(RegHive::kCurrentUser, "SOFTWARE"));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(path));
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_TRUE(readTestFile(path) == bytes_before) << "the damaged file was changed";
}

TEST_F(RegistryStoreTest, GarbageFileIsReportedAndLeftAlone) {
  std::filesystem::create_directories(env_.root() + "/store");
  std::string garbage;
  // The bytes are generated deterministically, so any failure repeats the same way on every run.
  for (int i = 0; i < 8192; ++i) garbage.push_back(char((i * 7919 + 13) % 251));
  std::ofstream(dbPath(), std::ios::binary) << garbage;
  expectUnusableAndUntouched(dbPath(), garbage);
  // Opening the damaged file must not create a journal file beside it.
  EXPECT_FALSE(std::filesystem::exists(dbPath() + "-wal"));
}

TEST_F(RegistryStoreTest, DamagedPagesAreReportedAndLeftAlone) {
  {
    auto store = open();
    ASSERT_TRUE(store->createKey(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko"));
    ASSERT_TRUE(store->writeValue(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko", "antibanner",
                                  RegValue::sz("true")));
  }
  // The last connection folded the journal into the file; now spoil every
  // page after the header page.
  ASSERT_FALSE(std::filesystem::exists(dbPath() + "-wal"));
  std::string bytes = readTestFile(dbPath());
  ASSERT_GT(bytes.size(), 4096u);
  // The first 4096 bytes are kept, so the damage lies only in the pages after the header page.
  for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = char(0xA5 ^ (i & 0xFF));
  std::ofstream(dbPath(), std::ios::binary | std::ios::trunc) << bytes;
  expectUnusableAndUntouched(dbPath(), bytes);
}

TEST_F(RegistryStoreTest, DefaultStoreMakesItsPrivateFolder) {
  // The path includes a backslash and directories that do not exist yet, so the default store has
  // to create every missing level.
  const std::string config = env_.root() + "/not\\yet/there";
  env_.set("XDG_CONFIG_HOME", config);
  auto store = defaultRegistryStore();
  ASSERT_TRUE(store->createKey(RegHive::kCurrentUser, "SOFTWARE\\Veltrisko"));
  struct stat st {};
  ASSERT_EQ(0, stat((config + "/veltrisko").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The folder must be exactly 0700, while the file below only has to have no group or other
  // permission bits.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((config + "/veltrisko/registry.db").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 077) << "the store file is private";
  // The same file gives the same store within the process.
  EXPECT_EQ(store, defaultRegistryStore());
  // A store opened separately by explicit path sees the key written through the default store,
  // looked up with different case.
  EXPECT_TRUE(openRegistryStore(config + "/veltrisko/registry.db")
                  ->openKey(RegHive::kCurrentUser, "software\\veltrisko"));
}

}  // namespace
}  // namespace veltrisko
