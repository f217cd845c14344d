#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netfilter/cert_authority.h"
#include "netfilter/fake_handler.h"
#include "netfilter/intercepting_proxy.h"
#include "netfilter/test_support.h"

namespace veltrisko::testing_support {

// Starts an intercepting proxy on 127.0.0.1:0 that delivers every connection
// to a FakeHandler, with its CA in a temporary folder. Members are declared so
// that the proxy stops before the origins it talks to.
class ProxyFixture : public ::testing::Test {
 protected:
  void startProxy(ProxyConfig config = {}) {
    auto ca = CertificateAuthority::openOrCreate(tmp_.file("ca"), "Veltrisko Test Root");
    ASSERT_TRUE(ca.isOk()) << ca.status().toString();
    ca_ = std::move(ca).value();
    config.port = 0;
    config.worker_threads = 2;
    proxy_ = std::make_unique<InterceptingProxy>(config, &handler_, ca_.get());
    Status s = proxy_->start();
    ASSERT_TRUE(s.isOk()) << s.toString();
    NF_RULE rule{};
    rule.filtering_flag = kNfRuleFilter;
    proxy_->addRule(rule, false);
    our_root_ = ca_->certificatePath().string();
  }
  // A test root (test_ca_) and a TLS origin (tls_origin_) whose certificate
  // under it names `name` with subjectAltName `san`; the proxy's config to
  // start with trusts that root upstream.
  ProxyConfig withTlsOrigin(const std::string& name, const std::string& san) {
    test_ca_ = makeCertificate(tmp_.str(), "test_ca",
                               CertSpec{"Veltrisko Test Origin CA", "", -1, 30, true});
    CertFiles leaf =
        makeCertificate(tmp_.str(), "origin", CertSpec{name, san, -1, 30, false}, test_ca_);
    tls_origin_ = std::make_unique<OriginServer>(leaf);
    ProxyConfig config;
    config.trust_store_file = test_ca_.cert;
    return config;
  }
  // The handler has tunnels intercepted (on) or relayed untouched.
  void interceptTunnels(bool on = true) {
    handler_.part_policy = [on](uint64_t, PFObject* o) {
      return o->type() == kPFObjectTunnel && on ? kPFPartFilter : kPFPartPass;
    };
  }
  uint16_t proxyPort() const { return proxy_->port(); }
  std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxyPort()); }
  std::string originUrl(const OriginServer& o, const std::string& path,
                        const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(o.port()) + path;
  }
  // curl through the proxy, quiet, bounded, with a temporary HOME.
  CommandResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl",      "-q", "-sS", "--max-time", "20",
                                     "--noproxy", "",   "-x",  proxyUrl()};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = runCommand(argv, {"HOME=" + tmp_.str(), "SSL_CERT_FILE=/nonexistent"});
    // With -i this curl also prints the proxy's answer to its CONNECT.
    const std::string connect_reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (r.out.rfind(connect_reply, 0) == 0) r.out.erase(0, connect_reply.size());
    return r;
  }

  TempDir tmp_;
  FakeHandler handler_;
  CertFiles test_ca_;
  std::string our_root_;  // the proxy's own root certificate, once started
  std::unique_ptr<OriginServer> origin_;
  std::unique_ptr<OriginServer> tls_origin_;
  std::unique_ptr<CertificateAuthority> ca_;
  std::unique_ptr<InterceptingProxy> proxy_;
};

}  // namespace veltrisko::testing_support
