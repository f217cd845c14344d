// Throughput of the proxy on loopback, measured with wrk: the origin direct,
// through the proxy with the connections released, and through the proxy
// with every request and response shown to a handler as objects.
//
//   netfilter_proxy_perftest [seconds] [connections]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "netfilter/cert_authority.h"
#include "netfilter/fake_handler.h"
#include "netfilter/intercepting_proxy.h"
#include "netfilter/test_support.h"
#include "platform/socket_owner.h"

using namespace veltrisko;
using namespace veltrisko::testing_support;

namespace {

// A handler that inspects like the filter does and keeps nothing.
class InspectingHandler : public PFEventsDefault {
 public:
  // When true, onTcpConnected turns filtering off for each connection so the proxy only relays
  // bytes; main runs one benchmark with it set and one without.
  bool release = false;
  void onTcpConnected(uint64_t id, TcpConnectionRecord*) override {
    if (release) {
      nf_tcpDisableFiltering(id);
      return;
    }
    // Without release, the connection gets the proxy, TLS and HTTP filters, which is what makes
    // requests and responses reach onDataPartAvailable as objects.
    pf_addFilter(id, kPFFilterProxy, 0, 3, 0);
    pf_addFilter(id, kPFFilterTls, 0x40, 3, 0);
    pf_addFilter(id, kPFFilterHttp, 0, 3, 0);
  }
  // Parses each HTTP request's header stream and looks up its host field, as the filter would; a
  // request with none gets kPFPartFilter, every other object kPFPartPass.
  int onDataPartAvailable(uint64_t, PFObject* obj) override {
    if (obj->type() == kPFObjectHttpRequest) {
      PFHeader h;
      h.parseString(obj->getStream(kPFStreamHeader)->view());
      if (h.findFirstField("host") == nullptr) return kPFPartFilter;
    }
    return kPFPartPass;
  }
};

// Runs wrk with two threads and returns its "Requests/sec:" line, with its "Non-2xx" line appended
// in parentheses when present; if no rate is printed, returns "failed: " followed by wrk's output
// and errors.
std::string requestsPerSecond(const std::string& url, const std::string& host, int seconds,
                              int connections) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s"};
  // In main the URL names the proxy's port while this header names the origin.
  if (!host.empty()) argv.insert(argv.end(), {"-H", "Host: " + host});
  argv.push_back(url);
  // The command gets 30 seconds beyond the run for start-up and reporting, e.g. 35 seconds for a
  // 5-second run.
  CommandResult r = runCommand(argv, {}, std::chrono::seconds(seconds + 30));
  size_t p = r.out.find("Requests/sec:");
  if (p == std::string::npos) return "failed: " + r.out + r.err;
  // If no newline follows, npos minus p is clamped by substr to the rest of the output.
  std::string line = r.out.substr(p, r.out.find('\n', p) - p);
  size_t errors = r.out.find("Non-2xx");
  if (errors != std::string::npos)
    line += " (" + r.out.substr(errors, r.out.find('\n', errors) - errors) + ")";
  return line;
}

}  // namespace

// Mean time to find the owner of a loopback connection through /proc.
double ownerLookupMicros(int rounds) {
  // A real loopback connection from this process, so every lookup below has a known answer: this
  // process's pid.
  OriginServer server;
  RawClient client(server.port());
  sockaddr_in local{}, remote{};
  socklen_t len = sizeof local;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof remote;
  getpeername(client.fd(), reinterpret_cast<sockaddr*>(&remote), &len);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    // Any lookup that does not return getpid() ends the measurement with -1, which main prints as
    // "-1 us".
    if (findSocketOwner("127.0.0.1", ntohs(local.sin_port), "127.0.0.1", ntohs(remote.sin_port)) !=
        uint32_t(getpid()))
      return -1;
  }
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  // For example 200 rounds taking 40000 microseconds in all give 200 per lookup.
  return took.count() / rounds;
}

int main(int argc, char** argv) {
  // Defaults are 5 seconds and 32 connections when the arguments are absent.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  TempDir tmp;
  OriginServer origin;
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  // The CA lives in a temporary folder, so each run starts with a new root; failing to open it
  // exits with 1.
  auto ca = CertificateAuthority::openOrCreate(tmp.file("ca"), "Veltrisko Bench Root");
  if (!ca.isOk()) return 1;
  std::printf("connection owner lookup: %.0f us per connection\n", ownerLookupMicros(200));
  std::printf("origin direct:           %s\n",
              requestsPerSecond("http://" + host + "/hello", "", seconds, connections).c_str());
  // Each pass gets a fresh handler and a fresh proxy on an ephemeral port, stopped before the next
  // pass starts.
  for (bool release : {true, false}) {
    InspectingHandler handler;
    handler.release = release;
    ProxyConfig config;
    config.port = 0;
    InterceptingProxy proxy(config, &handler, ca->get());
    if (!proxy.start().isOk()) return 1;
    // A zero-initialised rule whose only set field is filtering_flag.
    NF_RULE rule{};
    rule.filtering_flag = kNfRuleFilter;
    proxy.addRule(rule, false);
    std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/hello";
    std::printf("%s %s\n", release ? "proxy, released:        " : "proxy, objects inspected:",
                requestsPerSecond(url, host, seconds, connections).c_str());
    proxy.stop();
  }
  return 0;
}
