#include "service/desktop_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/fake_desktop_settings.h"
#include "testing/temp_dir.h"

namespace veltrisko::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kHttp = "org.gnome.system.proxy.http";
constexpr const char* kHttps = "org.gnome.system.proxy.https";
constexpr const char* kSocks = "org.gnome.system.proxy.socks";

// GNOME's proxy keys with their installed defaults.
void addGnomeProxySchema(FakeDesktopSettings& s) {
  s.addKey(kProxy, "mode", "'none'");
  s.addKey(kProxy, "autoconfig-url", "''");
  s.addKey(kHttp, "host", "''");
  s.addKey(kHttp, "port", "8080");
  s.addKey(kHttps, "host", "''");
  s.addKey(kHttps, "port", "0");
  s.addKey(kSocks, "host", "''");
  s.addKey(kSocks, "port", "0");
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DesktopProxyTest : public testing::Test {
 protected:
  void SetUp() override { addGnomeProxySchema(gnome_); }

  DesktopProxyOptions options(bool kde = true) {
    DesktopProxyOptions o;
    o.settings = &gnome_;
    o.config_home = home_.path().string();
    o.kde = kde;
    o.environment = [this](const char* name) -> std::optional<std::string> {
      auto it = environment_.find(name);
      return it == environment_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return o;
  }
  fs::path kioslaverc() const { return home_.path() / "kioslaverc"; }
  fs::path environmentEntry() const {
    return home_.path() / "environment.d" / "90-veltrisko-proxy.conf";
  }
  // Every user value of the GNOME keys, for comparing whole states.
  std::map<std::string, std::optional<std::string>> gnomeUserValues() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const char* schema : {kProxy, kHttp, kHttps, kSocks})
      for (const char* key : {"mode", "autoconfig-url", "host", "port"})
        if (auto v = gnome_.user(schema, key)) out[std::string(schema) + " " + key] = v;
    return out;
  }

  TempDir home_;
  FakeDesktopSettings gnome_;
  std::map<std::string, std::string> environment_;
};

TEST_F(DesktopProxyTest, PointsEverythingAtTheFilterAndPutsBackExactlyWhatWasThere) {
  // A user value equal to nothing special, a KDE file with other settings,
  // and a folder of environment entries of the user's own.
  ASSERT_TRUE(gnome_.setValue(kHttp, "port", "3128").isOk());
  const std::string kde_before =
      "[General]\nfoo=bar\n\n[Proxy Settings]\nNoProxyFor=intranet\nProxyType=0\n\n[Cache]\nx=1\n";
  home_.write("kioslaverc", kde_before);
  fs::create_directories(home_.path() / "environment.d");
  home_.write("environment.d/50-user.conf", "EDITOR=vi\n");
  const auto gnome_before = gnomeUserValues();

  DesktopProxy proxy(options());
  ASSERT_TRUE(proxy.apply(8421).isOk());
  EXPECT_TRUE(proxy.active());
  EXPECT_FALSE(proxy.userProxy());
  EXPECT_EQ("'manual'", gnome_.user(kProxy, "mode"));
  for (const char* schema : {kHttp, kHttps}) {
    EXPECT_EQ("'127.0.0.1'", gnome_.user(schema, "host"));
    EXPECT_EQ("8421", gnome_.user(schema, "port"));
  }
  EXPECT_EQ("''", gnome_.user(kSocks, "host"));
  EXPECT_GE(gnome_.syncs, 1);
  const std::string kde = readFile(kioslaverc()).value_or("");
  EXPECT_NE(std::string::npos, kde.find("[General]\nfoo=bar\n")) << kde;
  EXPECT_NE(std::string::npos, kde.find("NoProxyFor=intranet\nProxyType=1\n")) << kde;
  EXPECT_NE(std::string::npos, kde.find("httpProxy=http://127.0.0.1 8421\n")) << kde;
  EXPECT_NE(std::string::npos, kde.find("httpsProxy=http://127.0.0.1 8421\n")) << kde;
  const std::string env = readFile(environmentEntry()).value_or("");
  EXPECT_NE(std::string::npos, env.find("\nhttps_proxy=http://127.0.0.1:8421\n")) << env;
  EXPECT_NE(std::string::npos, env.find("\nno_proxy=localhost,127.0.0.0/8,::1\n")) << env;

  ASSERT_TRUE(proxy.restore().isOk());
  EXPECT_FALSE(proxy.active());
  EXPECT_EQ(gnome_before, gnomeUserValues());
  EXPECT_EQ(kde_before, readFile(kioslaverc()));
  EXPECT_FALSE(fs::exists(environmentEntry()));
  EXPECT_EQ("EDITOR=vi\n", readFile(home_.path() / "environment.d/50-user.conf"));
  // Nothing saved: putting back again changes nothing.
  EXPECT_TRUE(proxy.restore().isOk());
  EXPECT_EQ(gnome_before, gnomeUserValues());
}

TEST_F(DesktopProxyTest, AfterACrashTheNextStartPutsBackWhatWasBeforeProtection) {
  {
    DesktopProxy first(options());
    ASSERT_TRUE(first.apply(8421).isOk());
    // Applied again, with another port: the saved values stay the first ones.
    ASSERT_TRUE(first.apply(9000).isOk());
    EXPECT_EQ("9000", gnome_.user(kHttps, "port"));
    EXPECT_NE(std::string::npos,
              readFile(kioslaverc()).value_or("").find("httpProxy=http://127.0.0.1 9000\n"));
    // The program ends without putting anything back.
  }
  DesktopProxy next(options());
  EXPECT_TRUE(next.active());
  ASSERT_TRUE(next.restore().isOk());
  EXPECT_TRUE(gnomeUserValues().empty());
  // The KDE file did not exist before: it goes.
  EXPECT_FALSE(fs::exists(kioslaverc()));
  EXPECT_FALSE(fs::exists(environmentEntry()));
  EXPECT_FALSE(fs::exists(next.savedFile()));
}

TEST_F(DesktopProxyTest, AUserWithAProxyOfTheirOwnKeepsIt) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    const char* source;
  };
  const Case cases[] = {
      {"GNOME, by hand",
       [&] {
         (void)gnome_.setValue(kHttp, "host", "'proxy.corp'");
         (void)gnome_.setValue(kHttp, "port", "3128");
         (void)gnome_.setValue(kProxy, "mode", "'manual'");
       },
       "GNOME"},
      {"GNOME, by configuration script",
       [&] {
         (void)gnome_.setValue(kProxy, "mode", "'auto'");
         (void)gnome_.setValue(kProxy, "autoconfig-url", "'http://wpad/wpad.dat'");
       },
       "GNOME"},
      {"KDE", [&] { home_.write("kioslaverc", "[Proxy Settings]\nProxyType=2\n"); }, "KDE"},
      {"environment", [&] { environment_["https_proxy"] = "http://proxy.corp:3128"; },
       "environment"},
      {"a local proxy of the user's on another port",
       [&] { environment_["http_proxy"] = "http://127.0.0.1:3128"; }, "environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kioslaverc());
    gnome_ = FakeDesktopSettings();
    addGnomeProxySchema(gnome_);
    environment_.clear();
    c.set_up();
    const auto gnome_before = gnomeUserValues();
    const std::optional<std::string> kde_before = readFile(kioslaverc());

    std::optional<UserProxy> asked;
    DesktopProxyOptions o = options();
    o.chain_to_user_proxy = [&](const UserProxy& p) {
      asked = p;
      return false;  // the filter cannot forward to it
    };
    DesktopProxy proxy(o);
    ASSERT_TRUE(proxy.apply(8421).isOk());
    ASSERT_TRUE(proxy.userProxy());
    EXPECT_EQ(c.source, proxy.userProxy()->source);
    EXPECT_EQ(asked, proxy.userProxy());
    EXPECT_FALSE(proxy.active());
    EXPECT_EQ(gnome_before, gnomeUserValues());
    EXPECT_EQ(kde_before, readFile(kioslaverc()));
    EXPECT_FALSE(fs::exists(environmentEntry()));
  }
  // What the filter is told about the hand-set GNOME proxy.
  gnome_ = FakeDesktopSettings();
  addGnomeProxySchema(gnome_);
  environment_.clear();
  fs::remove(kioslaverc());
  cases[0].set_up();
  DesktopProxy proxy(options());
  ASSERT_TRUE(proxy.apply(8421).isOk());
  EXPECT_EQ((UserProxy{"GNOME", "proxy.corp:3128", "", ""}), proxy.userProxy());

  // Once the filter forwards to it, the settings point at the filter and
  // the user's proxy comes back afterwards.
  DesktopProxyOptions chaining = options();
  chaining.chain_to_user_proxy = [](const UserProxy&) { return true; };
  DesktopProxy chained(chaining);
  ASSERT_TRUE(chained.apply(8421).isOk());
  EXPECT_EQ("'127.0.0.1'", gnome_.user(kHttp, "host"));
  ASSERT_TRUE(chained.restore().isOk());
  EXPECT_EQ("'proxy.corp'", gnome_.user(kHttp, "host"));
  EXPECT_EQ("'manual'", gnome_.user(kProxy, "mode"));
}

TEST_F(DesktopProxyTest, ChangesTheUserMadeMeanwhileStay) {
  home_.write("kioslaverc", "[Proxy Settings]\nProxyType=0\n");
  DesktopProxy proxy(options());
  ASSERT_TRUE(proxy.apply(8421).isOk());
  ASSERT_TRUE(gnome_.setValue(kProxy, "mode", "'none'").isOk());
  home_.write("kioslaverc", "[Proxy Settings]\nProxyType=3\nhttpProxy=http://127.0.0.1 8421\n");
  ASSERT_TRUE(proxy.restore().isOk());
  EXPECT_EQ("'none'", gnome_.user(kProxy, "mode"));
  EXPECT_EQ(std::nullopt, gnome_.user(kHttp, "host"));
  EXPECT_EQ("[Proxy Settings]\nProxyType=3\n", readFile(kioslaverc()));
}

TEST_F(DesktopProxyTest, AFailedChangeLeavesEverythingAsItWas) {
  home_.write("kioslaverc", "[Proxy Settings]\nProxyType=0\n");
  // environment.d cannot be made: a file is in the way.
  home_.write("environment.d", "not a folder");
  DesktopProxy proxy(options());
  EXPECT_FALSE(proxy.apply(8421).isOk());
  EXPECT_FALSE(proxy.active());
  EXPECT_TRUE(gnomeUserValues().empty());
  EXPECT_EQ("[Proxy Settings]\nProxyType=0\n", readFile(kioslaverc()));

  // Without KDE and without GNOME's schema only the environment entry.
  fs::remove(home_.path() / "environment.d");
  FakeDesktopSettings nothing;
  DesktopProxyOptions o = options(false);
  o.settings = &nothing;
  DesktopProxy bare(o);
  ASSERT_TRUE(bare.apply(8421).isOk());
  EXPECT_TRUE(fs::exists(environmentEntry()));
  EXPECT_EQ("[Proxy Settings]\nProxyType=0\n", readFile(kioslaverc()));
  ASSERT_TRUE(bare.restore().isOk());
  EXPECT_FALSE(fs::exists(environmentEntry()));
}

TEST_F(DesktopProxyTest, ADamagedSavedFileIsDroppedNotFollowed) {
  // A saved file that would make the program write outside its own entry.
  fs::create_directories(home_.path() / "veltrisko");
  home_.write("veltrisko/desktop-proxy.saved",
              "veltrisko desktop proxy settings 1\nfile\t\t../../.bashrc\tx\tset\tevil\n");
  DesktopProxy proxy(options());
  EXPECT_EQ(StatusCode::kCorrupt, proxy.restore().code());
  EXPECT_FALSE(proxy.active());
  ASSERT_TRUE(proxy.apply(8421).isOk());
  ASSERT_TRUE(proxy.restore().isOk());
  EXPECT_TRUE(gnomeUserValues().empty());
}

}  // namespace
}  // namespace veltrisko::service

namespace veltrisko::service {
namespace {

// What the filter forwards to for each way a source writes a proxy; nothing
// where forwarding would lose something the user set.
TEST(ForwardingProxiesTest, ReadsEachSourcesFormOrRefuses) {
  struct Case {
    const char* what;
    UserProxy user;
    std::optional<UpstreamProxies> forwarded;
  };
  auto both = [](const char* http_host, uint16_t http_port, const char* https_host,
                 uint16_t https_port) {
    UpstreamProxies p;
    if (http_host) p.http = UpstreamProxy{http_host, http_port};
    if (https_host) p.https = UpstreamProxy{https_host, https_port};
    return std::optional<UpstreamProxies>(p);
  };
  const Case cases[] = {
      {"GNOME",
       {"GNOME", "proxy.corp:3128", "proxy.corp:3129", ""},
       both("proxy.corp", 3128, "proxy.corp", 3129)},
      {"GNOME, HTTP only",
       {"GNOME", "proxy.corp:3128", "", ""},
       both("proxy.corp", 3128, nullptr, 0)},
      {"GNOME, IPv6 address", {"GNOME", "fd00::1:3128", "", ""}, both("fd00::1", 3128, nullptr, 0)},
      {"GNOME, port 0", {"GNOME", "proxy.corp:0", "", ""}, std::nullopt},
      {"KDE",
       {"KDE", "http://proxy.corp 8080", "http://proxy.corp 8080", ""},
       both("proxy.corp", 8080, "proxy.corp", 8080)},
      {"KDE, with a colon",
       {"KDE", "http://proxy.corp:8080", "", ""},
       both("proxy.corp", 8080, nullptr, 0)},
      {"environment",
       {"environment", "http://proxy.corp:3128/", "HTTP://[::1]:3128", ""},
       both("proxy.corp", 3128, "::1", 3128)},
      {"environment, URL without a port",
       {"environment", "http://proxy.corp", "", ""},
       both("proxy.corp", 80, nullptr, 0)},
      {"no port", {"environment", "proxy.corp", "", ""}, std::nullopt},
      {"automatic configuration", {"GNOME", "", "", "http://wpad/wpad.dat"}, std::nullopt},
      {"SOCKS", {"environment", "socks5://proxy.corp:1080", "", ""}, std::nullopt},
      {"TLS to the proxy", {"environment", "", "https://proxy.corp:443", ""}, std::nullopt},
      {"credentials", {"environment", "http://me:secret@proxy.corp:3128", "", ""}, std::nullopt},
      {"one usable, one not",
       {"environment", "http://proxy.corp:3128", "socks5://proxy.corp:1080", ""},
       std::nullopt},
      {"nothing set", {"GNOME", "", "", ""}, std::nullopt},
      {"a bad host", {"environment", "http://pro xy:3128", "", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.forwarded, forwardingProxies(c.user));
  }
}

}  // namespace
}  // namespace veltrisko::service
