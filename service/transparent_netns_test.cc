// The whole transparent road on a real packet filter, in a network namespace
// of the test's own: the service's table redirects curl (a filtered
// program) to the real filter's transparent listener, which blocks ads over
// HTTP and intercepted HTTPS and sends the rest where it was going; when the
// filter is killed connections go direct again, and when the service goes
// its table goes.
//
// Needs root (namespaces, packet filter, control groups); skipped otherwise.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "netfilter/test_support.h"
#include "service/netns_fixture.h"

namespace veltrisko::service {
namespace {

using testing_support::CertFiles;
using testing_support::CertSpec;
using testing_support::makeCertificate;
using testing_support::OriginServer;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Fetched {
  int status = 0;  // 0: no answer
  std::string body;
  int curl_exit = 0;  // 45: the local port asked for could not be bound
};

class TransparentNetnsTest : public NetnsFixture {
 protected:
  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* folder : {"home", "config", "run", "program"})
      std::filesystem::create_directories(work_.path() / folder);
    work_.write("program/urlbase_b_user.dat", "/banner/*#");
    origin_root_ = makeCertificate(work_.path().string(), "origin_root",
                                   CertSpec{"Veltrisko Test Origin Root", "", -1, 30, true});
    CertFiles leaf =
        makeCertificate(work_.path().string(), "origin",
                        CertSpec{"origin.test", "DNS:origin.test", -1, 30, false}, origin_root_);
    // The origins listen inside the namespace.
    inNamespace(netns_, false, [&] {
      for (const char* address : {kOriginV4, kOriginV6}) {
        origins_.push_back(std::make_unique<OriginServer>(CertFiles{}, address, 80));
        origins_.push_back(std::make_unique<OriginServer>(leaf, address, 443));
      }
      return true;
    });
    for (const auto& origin : origins_) ASSERT_NE(0, origin->port());
  }

  // veltrisko-filter in its own control group, with curl among the browsers
  // and the test root as its upstream trust; waits until it listens.
  void startFilter() {
    const std::string w = work_.path().string();
    StartOptions options;
    options.cgroup_procs = cgroupProcs();
    options.output_file = work_.file("filter.out");
    options.environment = std::vector<std::string>{
        "HOME=" + w + "/home", "XDG_CONFIG_HOME=" + w + "/config", "XDG_RUNTIME_DIR=" + w + "/run",
        "SSL_CERT_FILE=" + origin_root_.cert, "PATH=/usr/bin:/bin"};
    filter_ = start({VT_FILTER_PROGRAM, "--enable", "--set", "proxy_port=0", "--set",
                     "transparent_port=" + std::to_string(kTransparentPort), "--set",
                     "extra_browsers=curl", "--program-folder", w + "/program"},
                    options);
    ASSERT_TRUE(waitFor([&] {
      return readText(work_.file("filter.out")).find("Transparent port: 8422") != std::string::npos;
    })) << readText(work_.file("filter.out"));
    std::smatch m;
    const std::string out = readText(work_.file("filter.out"));
    ASSERT_TRUE(std::regex_search(out, m, std::regex("CA certificate: (.+)\n"))) << out;
    filter_root_ = m[1];
  }

  // curl in the namespace: `url` names origin.test, which resolves (for curl
  // alone) to `address`.
  Fetched curl(const std::string& url, const std::string& address, const std::string& root = "",
               const std::vector<std::string>& extra = {}) {
    const bool tls = url.starts_with("https:");
    const std::string at = std::string(address).find(':') == std::string::npos
                               ? address
                               : "[" + std::string(address) + "]";
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     netns_name_,
                                     "curl",
                                     "-q",
                                     "-s",
                                     "--max-time",
                                     "10",
                                     "--noproxy",
                                     "*",
                                     "--resolve",
                                     "origin.test:" + std::string(tls ? "443" : "80") + ":" + at,
                                     "-w",
                                     "\n%{http_code} %{exitcode}"};
    if (!root.empty()) argv.insert(argv.end(), {"--cacert", root});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    std::string out;
    runCommandLine(argv, &out);
    Fetched f;
    size_t last = out.rfind('\n');
    if (last == std::string::npos) return f;
    std::istringstream(out.substr(last + 1)) >> f.status >> f.curl_exit;
    f.body = out.substr(0, last);
    return f;
  }

  // The status a program that is not a browser gets for `url`.
  int notABrowser(const std::string& url) {
    const std::string script =
        "import urllib.request, urllib.error\n"
        "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
        "try:\n"
        "    print(opener.open('" +
        url +
        "', timeout=10).status)\n"
        "except urllib.error.HTTPError as e:\n"
        "    print(e.code)\n";
    std::string out;
    runCommandLine({"ip", "netns", "exec", netns_name_, "python3", "-c", script}, &out);
    return std::atoi(out.c_str());
  }

  TempDir work_;
  CertFiles origin_root_;
  std::string filter_root_;
  std::vector<std::unique_ptr<OriginServer>> origins_;
  pid_t filter_ = -1;
  pid_t watcher_ = -1;
};

TEST_F(TransparentNetnsTest, RedirectedProgramsAreFilteredAndGoDirectWhenTheFilterDies) {
  TempDir state;
  watcher_ = startWatcher(state);
  ASSERT_TRUE(waitFor([&] { return hasTable(); })) << listTables();
  ASSERT_NO_FATAL_FAILURE(startFilter());
  // The service follows the listener within a fraction of a second.
  ASSERT_TRUE(waitFor([&] {
    return curl("http://origin.test/banner/ad.js", kOriginV4).status == 204;
  })) << readText(work_.file("filter.out"));

  // What the origins saw meanwhile came straight from curl, not yet
  // redirected.
  std::vector<size_t> seen_before;
  for (const auto& origin : origins_) seen_before.push_back(origin->requestLines().size());

  struct Case {
    const char* what;
    std::string url;
    const char* address;
    int status;
    const char* body;
  };
  // origin.test resolves for no one but curl: the filter reaches each
  // server at the address the connection was going to, and verifies it
  // under the name the client gave.
  const Case cases[] = {
      {"HTTP, passed", "http://origin.test/hello", kOriginV4, 200, "hello from origin"},
      {"HTTP, blocked", "http://origin.test/banner/ad.js", kOriginV4, 204, ""},
      {"HTTPS, passed", "https://origin.test/hello", kOriginV4, 200, "hello from origin"},
      {"HTTPS, blocked", "https://origin.test/banner/ad.js", kOriginV4, 204, ""},
      {"IPv6 HTTP, blocked", "http://origin.test/banner/ad.js", kOriginV6, 204, ""},
      {"IPv6 HTTPS, passed", "https://origin.test/hello", kOriginV6, 200, "hello from origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ": " << c.url << " at " << c.address);
    // Trusting the filter's root only: HTTPS was intercepted.
    Fetched f = curl(c.url, c.address, filter_root_);
    EXPECT_EQ(c.status, f.status);
    EXPECT_EQ(c.body, f.body);
  }
  // Nothing blocked reached an origin; a program that is not a browser is
  // redirected and let through untouched.
  for (size_t i = 0; i < origins_.size(); ++i) {
    const std::vector<std::string> lines = origins_[i]->requestLines();
    for (size_t l = seen_before[i]; l < lines.size(); ++l)
      EXPECT_EQ(std::string::npos, lines[l].find("/banner/")) << lines[l];
  }
  EXPECT_EQ(404, notABrowser("http://10.213.0.2/banner/ad.js"));

  // The filter dies: connections go direct, to the origins' own answers.
  stop(filter_, SIGKILL);
  ASSERT_TRUE(
      waitFor([&] { return curl("http://origin.test/banner/ad.js", kOriginV4).status == 404; }));
  Fetched direct = curl("https://origin.test/hello", kOriginV6, origin_root_.cert);
  EXPECT_EQ(200, direct.status);
  EXPECT_EQ("hello from origin", direct.body);

  // The service goes: so does its table.
  EXPECT_EQ(0, stop(watcher_, SIGTERM));
  EXPECT_FALSE(hasTable()) << listTables();
}

// Every redirected connection goes to the same listener, so the tracker may
// have to give one another source port to tell it from an earlier one that
// came from the same port (to another server, or another port of it) and
// that it still remembers. The filter then meets a port that no socket of
// the program has, and must still find the program.
TEST_F(TransparentNetnsTest, AConnectionWhosePortTheTrackerChangedIsStillFiltered) {
  TempDir state;
  watcher_ = startWatcher(state);
  ASSERT_NO_FATAL_FAILURE(startFilter());
  ASSERT_TRUE(waitFor([&] {
    return curl("http://origin.test/banner/ad.js", kOriginV4).status == 204;
  })) << readText(work_.file("filter.out"));

  // Each pair comes from one port; the second of each gets another one. The
  // port is free again at once when the filter ended the first connection
  // before curl did; when curl was first, it waits out its TIME_WAIT and
  // the pair goes again from another port.
  const struct {
    const char* first;
    const char* second;
    int status;
    const char* body;
  } pairs[] = {
      {"http://origin.test/banner/ad.js", "https://origin.test/banner/ad.js", 204, ""},
      {"https://origin.test/banner/ad.js", "http://origin.test/banner/ad.js", 204, ""},
      {"http://origin.test/banner/ad.js", "https://origin.test/hello", 200, "hello from origin"},
  };
  int port = 39871;
  for (const auto& c : pairs) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    Fetched second;
    for (int attempt = 0; attempt < 10; ++attempt, ++port) {
      const std::vector<std::string> from = {"--local-port", std::to_string(port)};
      // Trusting the filter's root only: HTTPS was intercepted.
      ASSERT_EQ(204, curl(c.first, kOriginV4, filter_root_, from).status);
      second = curl(c.second, kOriginV4, filter_root_, from);
      if (second.curl_exit != 45) break;
    }
    ++port;
    EXPECT_EQ(c.status, second.status);
    EXPECT_EQ(c.body, second.body);
  }
}

}  // namespace
}  // namespace veltrisko::service
