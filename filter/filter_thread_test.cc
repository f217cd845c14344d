/*
 * Runs filterThreadMain on a thread of its own against a temporary program folder, a temporary
 * working folder and a fake settings store, and observes it through the serving, served and
 * report_error callbacks. The fixture's start() waits under mu_ until serving sets filter_.
 * waitServed waits for a total count of served messages, so tests can post messages and then
 * inspect the filter object. The tests cover reload order, loading without a program folder,
 * start-up errors, the transparent listener, the shortcut cleaner's lifetime and the certificate
 * installer's runs. The port helpers are checked with plain stores.
 */
#include "filter/filter_thread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "filter/counters.h"
#include "platform/thread_messages.h"
#include "testing/fake_registry_store.h"
#include "testing/loopback_socket.h"
#include "testing/scoped_test_env.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

using namespace std::chrono_literals;

// Rule-base text enciphered with the default key, in the form the thread reads when no urlbase_key
// value is set.
std::string enciphered(std::string_view text) { return *encipherBase(text, kDefaultUrlBaseKey); }

// Runs filterThreadMain on a thread of its own with a program folder, a
// working folder and a settings store of the test's own.
class FilterThreadTest : public ::testing::Test {
 protected:
  // Sets up one block rule and an empty exception list in the program folder, turns filtering on,
  // and sets proxy_port to "0" so the proxy takes any free port.
  void SetUp() override {
    folder_.write("urlbase_b.dat.enc", enciphered("||ads.site^"));
    folder_.write("white_list_antibanner.txt", "");
    store_->set(RegHive::kCurrentUser, kSettingsKeyPath, "antibanner", RegValue::sz("true"));
    store_->set(RegHive::kCurrentUser, kSettingsKeyPath, "proxy_port", RegValue::sz("0"));
    options_.store = store_;
    options_.transparent_port = 0;  // a free port, not the machine's 8422
    options_.program_folder = folder_.path().string();
    options_.working_folder = (work_.path() / "filterTemp").wstring();
    // These callbacks run on the filter thread, so each one takes mu_ and notifies cv_ for the
    // waits in start() and waitServed.
    options_.report_error = [this](std::string_view code) {
      std::lock_guard lock(mu_);
      errors_.emplace_back(code);
    };
    options_.serving = [this](VtHttpFilter& filter, uint16_t port) {
      std::lock_guard lock(mu_);
      filter_ = &filter;
      port_ = port;
      cv_.notify_all();
    };
    options_.served = [this](uint32_t message) {
      std::lock_guard lock(mu_);
      served_.push_back(message);
      cv_.notify_all();
    };
  }

  // A thread still running is told to stop and is joined, so no filter thread outlives the
  // fixture's folders and store.
  void TearDown() override {
    if (thread_.joinable()) {
      postThreadMessage(thread_id_, WM_FILTER_STOP, 0, 0);
      thread_.join();
    }
  }

  // Starts the thread and waits until it serves (false when it did not).
  bool start() {
    std::promise<uint32_t> id;
    std::future<uint32_t> ready = id.get_future();
    // `id` is captured by reference. It stays alive because ready.get() blocks until the thread
    // has set it. The id is set only after the queue exists, so messages posted right after
    // start() are not lost.
    thread_ = std::thread([this, &id] {
      ensureThreadMessageQueue();
      id.set_value(currentThreadId());
      filterThreadMain(options_);
    });
    thread_id_ = ready.get();
    std::unique_lock lock(mu_);
    // True once serving has run. A start-up failure never calls serving, so the wait then times
    // out after 20 seconds and returns false.
    return cv_.wait_for(lock, 20s, [this] { return filter_ != nullptr; });
  }

  // Counts every message served since the thread started, not only those since the last call.
  bool waitServed(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return served_.size() >= count; });
  }

  TempDir folder_;
  TempDir work_;
  std::shared_ptr<FakeRegistryStore> store_ = std::make_shared<FakeRegistryStore>();
  FilterThreadOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
  std::vector<uint32_t> served_;
  // Set by serving; it points at the thread's filter object, which is freed when the thread ends.
  VtHttpFilter* filter_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
  uint32_t thread_id_ = 0;
};

TEST_F(FilterThreadTest, ReloadsAreServedInOrderAndStopEndsTheThread) {
  ASSERT_TRUE(start());
  EXPECT_NE(port_, 0);
  EXPECT_NE(pf_getNFEventHandler(), nullptr);
  // The rule from SetUp blocks ads.site, and antibanner "true" turns filtering on.
  EXPECT_EQ(filter_->decide("http://ads.site/x", "ads.site", ""), Decision::kBlock);
  EXPECT_TRUE(filter_->filterEnabled());
  // The counters are taken here so the test can check that the reloads below count no traffic and
  // no blocked URLs.
  const uint64_t traffic = trafficBytes, blocked = blockedUrlCount;

  // New files and settings; then the reloads, back to back, with an unknown
  // message among them.
  folder_.write("urlbase_b.dat.enc", enciphered("||other.site^"));
  folder_.write("white_list_antibanner.txt", "friend.org\n");
  store_->set(RegHive::kCurrentUser, kSettingsKeyPath, "antibanner", RegValue::sz("false"));
  // 0x9000 is no filter message: it is taken off the queue, reported as served and ignored, so
  // served_ must equal posted in the same order.
  const std::vector<uint32_t> posted = {WM_FILTER_UPDATE_RULES, 0x9000, WM_FILTER_UPDATE_WHITELIST,
                                        WM_FILTER_UPDATE_OPTIONS};
  for (uint32_t m : posted) ASSERT_TRUE(postThreadMessage(thread_id_, m, 0, 0));
  ASSERT_TRUE(waitServed(posted.size()));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(served_, posted);
  }
  // After the reload ads.site passes and other.site is blocked, so the old bases were replaced
  // rather than added to.
  EXPECT_EQ(filter_->decide("http://ads.site/x", "ads.site", ""), Decision::kPass);
  EXPECT_EQ(filter_->decide("http://other.site/x", "other.site", ""), Decision::kBlock);
  EXPECT_TRUE(filter_->isWhitelistedHost("friend.org"));
  EXPECT_FALSE(filter_->filterEnabled());
  EXPECT_EQ(trafficBytes, traffic);
  EXPECT_EQ(blockedUrlCount, blocked);

  // A reload posted right behind the stop is still served; then the thread
  // ends with the layer freed.
  ASSERT_TRUE(postThreadMessage(thread_id_, WM_FILTER_STOP, 0, 0));
  ASSERT_TRUE(postThreadMessage(thread_id_, WM_FILTER_UPDATE_OPTIONS, 0, 0));
  thread_.join();
  // The stop and the reload behind it are both served, in that order, because the inner loop
  // drains the queue before the thread ends.
  EXPECT_EQ(served_.size(), posted.size() + 2);
  EXPECT_EQ(served_[posted.size()], WM_FILTER_STOP);
  EXPECT_EQ(served_[posted.size() + 1], WM_FILTER_UPDATE_OPTIONS);
  // Both layers report their freed state once the thread has returned.
  EXPECT_EQ(pf_getNFEventHandler(), nullptr);
  EXPECT_EQ(nf_getListenPort(), 0);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FilterThreadTest, WithoutProgramFolderLoadsNoListFromTheCurrentFolder) {
  // Rule files in the current folder must not be taken for the program's.
  TempDir current;
  current.write("urlbase_b.dat.enc", enciphered("||ads.site^"));
  current.write("urlbase_b_user.dat", "||user.site^");
  current.write("white_list_antibanner.txt", "friend.org\n");
  // Switches the process's current folder for the test and restores it on scope exit, even when an
  // assertion returns early.
  struct CurrentFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit CurrentFolder(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~CurrentFolder() { std::filesystem::current_path(before); }
  } in_current(current.path());
  options_.program_folder.clear();
  // The finder fails, so the thread knows no program folder at all.
  options_.find_program_folder = [] { return Result<std::string>(Status::notFound("no folder")); };

  ASSERT_TRUE(start());
  // Neither the enciphered base, the user rule file nor the exception list in the current folder
  // was loaded.
  EXPECT_EQ(filter_->decide("http://ads.site/x", "ads.site", ""), Decision::kPass);
  EXPECT_EQ(filter_->decide("http://user.site/x", "user.site", ""), Decision::kPass);
  EXPECT_FALSE(filter_->isWhitelistedHost("friend.org"));
  // A reload finds no folder either.
  ASSERT_TRUE(postThreadMessage(thread_id_, WM_FILTER_UPDATE_RULES, 0, 0));
  ASSERT_TRUE(postThreadMessage(thread_id_, WM_FILTER_UPDATE_WHITELIST, 0, 0));
  ASSERT_TRUE(waitServed(2));
  EXPECT_EQ(filter_->decide("http://ads.site/x", "ads.site", ""), Decision::kPass);
  EXPECT_FALSE(filter_->isWhitelistedHost("friend.org"));
}

TEST_F(FilterThreadTest, TakenPortReportsDriverError) {
  LoopbackSocket taken;
  ASSERT_NE(0, taken.port);
  // A DWORD port held by a listening socket makes the proxy fail to listen, which is reported as
  // "001".
  store_->set(RegHive::kCurrentUser, kSettingsKeyPath, "proxy_port", RegValue::dw(taken.port));

  // Called directly on the test thread: after a failure it returns at once and never calls
  // serving, so filter_ stays null.
  EXPECT_EQ(filterThreadMain(options_), 0);
  EXPECT_EQ(errors_, std::vector<std::string>{"001"});
  EXPECT_EQ(filter_, nullptr);
  EXPECT_EQ(pf_getNFEventHandler(), nullptr);  // the protocol layer was freed
}

// The transparent listener starts with the proxy; when its port is taken
// the filter serves all the same, and nothing is reported.
TEST_F(FilterThreadTest, TransparentListenerStartsWhenItCanAndFailsSilently) {
  // 127.0.0.1 and [::1] at one port, both taken.
  int v4 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4));
  ASSERT_EQ(0, listen(v4, 1));
  socklen_t len = sizeof a4;
  // Reads back the port the system chose for the IPv4 socket.
  getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len);
  const uint16_t taken = ntohs(a4.sin_port);
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(taken);
  // If the IPv6 socket could not take the same port, the listener can still start there. A taken
  // port therefore expects a listener only when v6_taken is false.
  const bool v6_taken =
      bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && listen(v6, 1) == 0;

  struct Case {
    const char* what;
    uint16_t port;
    bool listens;
  };
  const Case cases[] = {{"a free port", 0, true}, {"a taken port", taken, !v6_taken}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset so that start() waits for this run's serving call rather than returning on the
    // previous case's pointer.
    filter_ = nullptr;
    options_.transparent_port = c.port;
    ASSERT_TRUE(start());
    EXPECT_TRUE(errors_.empty());
    EXPECT_NE(0, nf_getListenPort());
    if (c.listens)
      EXPECT_NE(0, nf_getTransparentPort());
    else
      EXPECT_EQ(0, nf_getTransparentPort());
    // Stops and joins before the next case, so TearDown finds nothing to join.
    postThreadMessage(thread_id_, WM_FILTER_STOP, 0, 0);
    thread_.join();
  }
  close(v4);
  close(v6);
}

// Counts the shortcut cleaners the thread makes and how many are alive.
struct CleanerCount {
  std::atomic<int> made{0};
  std::atomic<int> alive{0};
  // Each cleaner is a shared_ptr whose deleter decrements alive, so alive counts the cleaners the
  // thread still holds.
  std::function<std::shared_ptr<void>()> factory() {
    return [this] {
      ++made;
      ++alive;
      return std::shared_ptr<void>(new int(0), [this](void* p) {
        delete static_cast<int*>(p);
        --alive;
      });
    };
  }
};

TEST_F(FilterThreadTest, ShortcutCleanerComesFirstAndFollowsItsSetting) {
  CleanerCount cleaners;
  options_.make_shortcut_cleaner = cleaners.factory();
  int made_when_serving = -1;
  // Wraps the fixture's serving callback to record how many cleaners existed when filtering began,
  // which shows the cleaner is made before the layers start.
  options_.serving = [&, serving = options_.serving](VtHttpFilter& filter, uint16_t port) {
    made_when_serving = cleaners.made;
    serving(filter, port);
  };
  ASSERT_TRUE(start());  // no "shortcutsProtection" value: on
  EXPECT_EQ(1, made_when_serving);

  // Each pair is a setting value and the number of live cleaners expected after an options reload.
  // "false" drops the cleaner and "true" makes a new one. "yes" is not "false", so protection
  // stays on.
  const std::pair<const char*, int> steps[] = {{"false", 0}, {"true", 1}, {"yes", 1}, {"false", 0}};
  size_t posted = 0;
  for (const auto& [value, alive] : steps) {
    SCOPED_TRACE(value);
    store_->set(RegHive::kCurrentUser, kSettingsKeyPath, "shortcutsProtection",
                RegValue::sz(value));
    ASSERT_TRUE(postThreadMessage(thread_id_, WM_FILTER_UPDATE_OPTIONS, 0, 0));
    ASSERT_TRUE(waitServed(++posted));
    EXPECT_EQ(alive, cleaners.alive);
  }
  EXPECT_EQ(2, cleaners.made);  // "yes" after "true" keeps the running one

  // A reload that makes a third cleaner, with a stop right behind it; that cleaner is released
  // when the thread ends.
  store_->set(RegHive::kCurrentUser, kSettingsKeyPath, "shortcutsProtection", RegValue::sz("true"));
  ASSERT_TRUE(postThreadMessage(thread_id_, WM_FILTER_UPDATE_OPTIONS, 0, 0));
  ASSERT_TRUE(postThreadMessage(thread_id_, WM_FILTER_STOP, 0, 0));
  thread_.join();
  EXPECT_EQ(3, cleaners.made);
  EXPECT_EQ(0, cleaners.alive);  // ended with the thread
}

TEST_F(FilterThreadTest, ShortcutCleanerOutlivesAFailedStartUnlessSwitchedOff) {
  // A file stands where the working folder's parent must be, so the protocol layer cannot start
  // and "002" is reported.
  folder_.write("blocker", "a file where a folder would go");
  options_.working_folder = (folder_.path() / "blocker" / "filterTemp").wstring();
  CleanerCount cleaners;
  options_.make_shortcut_cleaner = cleaners.factory();
  EXPECT_EQ(filterThreadMain(options_), 0);
  EXPECT_EQ(errors_, std::vector<std::string>{"002"});
  EXPECT_EQ(1, cleaners.alive);  // kept for the rest of the process

  // A second run with the setting at "false" never calls the factory.
  CleanerCount off;
  options_.make_shortcut_cleaner = off.factory();
  store_->set(RegHive::kCurrentUser, kSettingsKeyPath, "shortcutsProtection",
              RegValue::sz("false"));
  EXPECT_EQ(filterThreadMain(options_), 0);
  EXPECT_EQ(0, off.made);
}

TEST_F(FilterThreadTest, WorkingFolderThatCannotBeMadeReportsFilterError) {
  folder_.write("blocker", "a file where a folder would go");
  options_.working_folder = (folder_.path() / "blocker" / "filterTemp").wstring();
  EXPECT_EQ(filterThreadMain(options_), 0);
  EXPECT_EQ(errors_, std::vector<std::string>{"002"});
  EXPECT_EQ(filter_, nullptr);
}

TEST_F(FilterThreadTest, CertificateInstallerGetsTheRootCertificate) {
  const std::filesystem::path out = folder_.path() / "installer-args";
  // A shell script under the installer's name writes its arguments to installer-args in the
  // program folder. chmod makes it executable, so startDetached runs it.
  folder_.write("import_root_cert",
                "#!/bin/sh\nprintf '%s' \"$*\" > \"$(dirname \"$0\")/installer-args\"\n");
  chmod((folder_.path() / "import_root_cert").c_str(), 0755);
  ASSERT_TRUE(start());
  const std::string certificate = pf_getRootSSLCertFileName();
  // The layer creates the certificate during pf_init, before the installer is started with its
  // path.
  EXPECT_TRUE(std::filesystem::exists(certificate));
  std::string args;
  for (int i = 0; i < 200 && args.empty(); ++i) {  // the installer is not waited for
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    args = text.str();
    if (args.empty()) std::this_thread::sleep_for(50ms);
  }
  // The installer's single argument is the certificate path.
  EXPECT_EQ(args, certificate);
}

TEST_F(FilterThreadTest, AFirefoxProfileMadeWhileItFiltersStartsTheInstallerAgain) {
  // The profiles are made under the test environment's home folder, which the test relies on being
  // the folder the thread scans.
  ScopedTestEnv env;
  const std::filesystem::path firefox = std::filesystem::path(env.root()) / "home/.mozilla/firefox";
  auto makeDatabase = [&](const char* profile) {
    std::filesystem::create_directories(firefox / profile);
    std::ofstream(firefox / profile / "cert9.db") << "db";
  };
  makeDatabase("old.default");
  std::atomic<int> runs{0};
  options_.start_installer = [&](const std::string&, const std::string&) { ++runs; };
  // With a 10 ms interval, each turn of the loop finds a profile check due.
  options_.profile_check_interval = 10ms;
  ASSERT_TRUE(start());
  // The database made before start counts as known, so only the start-up run of the installer has
  // happened.
  EXPECT_EQ(runs, 1);

  // Two turns of the thread's loop: a profile folder without its database
  // yet and the profiles already there start nothing.
  std::filesystem::create_directories(firefox / "new.default");
  // Each posted message wakes the loop after the interval has passed, which forces a profile
  // check. A folder without cert9.db holds no database, so runs stays at 1.
  for (size_t turn = 1; turn <= 2; ++turn) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(postThreadMessage(thread_id_, WM_FILTER_UPDATE_OPTIONS, 0, 0));
    ASSERT_TRUE(waitServed(turn));
  }
  EXPECT_EQ(runs, 1);

  // Firefox's first start in a profile, twice: the installer runs for each.
  for (int expected : {2, 3}) {
    makeDatabase(expected == 2 ? "new.default" : "third.default");
    // Polls for up to five seconds; with no message posted, the loop's one-second wait bounds how
    // soon a check happens.
    for (int i = 0; i < 100 && runs < expected; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, expected);
  }
}

TEST(ProxyPortSettingTest, Values) {
  struct Case {
    RegValue value;
    uint16_t port;
  };
  // Decimal text and DWORDs in range are taken, and "0" stays 0 so the proxy takes any free port.
  // Out-of-range values, trailing characters and empty text fall back to the default.
  const Case cases[] = {
      {RegValue::sz("9000"), 9000},
      {RegValue::dw(9001), 9001},
      {RegValue::sz("0"), 0},
      {RegValue::sz("70000"), kDefaultProxyPort},
      {RegValue::sz("80x"), kDefaultProxyPort},
      {RegValue::sz(""), kDefaultProxyPort},
      {RegValue::dw(70000), kDefaultProxyPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value.text << "/" << c.value.dword);
    FakeRegistryStore store;
    store.set(RegHive::kCurrentUser, kSettingsKeyPath, "proxy_port", c.value);
    EXPECT_EQ(proxyPortSetting(store), c.port);
  }
  FakeRegistryStore empty;
  EXPECT_EQ(proxyPortSetting(empty), kDefaultProxyPort);
}

TEST(ProxyPortSettingTest, TransparentPortIsNeverAny) {
  // A DWORD 0 and unparsable text both end at the default, since the transparent port is never 0.
  const std::pair<RegValue, uint16_t> cases[] = {
      {RegValue::sz("9100"), 9100},
      {RegValue::dw(0), kDefaultTransparentPort},
      {RegValue::sz("x"), kDefaultTransparentPort},
  };
  for (const auto& [value, port] : cases) {
    SCOPED_TRACE(testing::Message() << value.text << "/" << value.dword);
    FakeRegistryStore store;
    store.set(RegHive::kCurrentUser, kSettingsKeyPath, "transparent_port", value);
    EXPECT_EQ(port, transparentPortSetting(store));
  }
  FakeRegistryStore empty;
  EXPECT_EQ(kDefaultTransparentPort, transparentPortSetting(empty));
}

}  // namespace
}  // namespace veltrisko
