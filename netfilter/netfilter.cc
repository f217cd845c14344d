/*
 * Implements the process-wide nf_ and pf_ entry points over one Layer guarded by its mutex.
 * pf_init opens or creates the certificate authority in the working folder and records the
 * handler; nf_init then builds and starts the InterceptingProxy from the stored config. Setters
 * update both the stored config and a running proxy, so a later nf_init keeps them. Endpoint calls
 * find their Connection by id without the layer lock. nf_free stops the proxy, pf_free also drops
 * the handler and the authority, and the UDP calls are refused.
 */
#include "netfilter/netfilter.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "netfilter/cert_authority.h"
#include "netfilter/connection.h"
#include "netfilter/intercepting_proxy.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/resource_limits.h"

namespace veltrisko {

struct NfEventHandler {
  int unused = 0;
};

namespace {

// The process-wide protocol layer and proxy behind the nf_ and pf_ calls.
struct Layer {
  std::mutex mu;
  PFEvents* handler = nullptr;
  std::unique_ptr<CertificateAuthority> ca;
  std::unique_ptr<InterceptingProxy> proxy;
  ProxyConfig config;
  NfEventHandler token;
};

Layer& layer() {
  // Allocated once and never deleted, so the layer is not destroyed at exit while other threads
  // may still call in.
  static Layer* l = new Layer;
  return *l;
}

constexpr const char* kDefaultRootSubject = "Veltrisko Root CA";

std::string wideToUtf8(const wchar_t* w) {
  std::string out;
  for (; w && *w; ++w) {
    uint32_t c = static_cast<uint32_t>(*w);
    // Values past U+10FFFF and surrogate values become U+FFFD; each wchar_t is taken as a whole
    // code point, so UTF-16 pairs are not joined. Example: 0xE9 gives 0xC3 0xA9.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::filesystem::path resolveWorkingFolder(const std::string& name) {
  std::filesystem::path p(name);
  if (p.is_absolute()) return p;
  // A relative name goes under xdgConfigHome()/veltrisko; with no base the empty path makes
  // pf_init return 0.
  std::string base = xdgConfigHome();
  if (base.empty()) return {};
  return std::filesystem::path(base) / "veltrisko" / p;
}

}  // namespace

void nf_setProxyConfig(const ProxyConfig& config) {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  l.config = config;
}

int nf_adjustProcessPriviledges() { return 1; }

int pf_init(PFEvents* handler, const wchar_t* working_folder) {
  return pf_init(handler, wideToUtf8(working_folder).c_str());
}

int pf_init(PFEvents* handler, const char* working_folder) {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  // A second pf_init while a handler is registered is refused with 0.
  if (!handler || !working_folder || !*working_folder || l.handler) return 0;
  std::filesystem::path folder = resolveWorkingFolder(working_folder);
  if (folder.empty()) return 0;
  auto ca = CertificateAuthority::openOrCreate(folder, kDefaultRootSubject);
  if (!ca.isOk()) return 0;
  l.ca = std::move(ca).value();
  l.handler = handler;
  return 1;
}

int pf_setRootSSLCertSubject(const char* subject) {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  if (!l.ca || !subject) return 0;
  return l.ca->setSubject(subject).isOk() ? 1 : 0;
}

std::string pf_getRootSSLCertFileName() {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  return l.ca ? l.ca->certificatePath().string() : std::string();
}

void pf_setHttpsFiltering(bool on) {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  l.config.intercept_tls = on;
  if (l.proxy) l.proxy->setInterceptTls(on);
}

NfEventHandler* pf_getNFEventHandler() {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  // The token's address is the only handle nf_init accepts, so it must come from here after
  // pf_init.
  return l.handler ? &l.token : nullptr;
}

NfStatus nf_init(const char*, NfEventHandler* handler, uint16_t port,
                 std::optional<uint16_t> transparent_port) {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  if (!l.handler || handler != &l.token) return kNfStatusNotInitialised;
  // One proxy at a time; nf_free clears the slot.
  if (l.proxy) return kNfStatusFail;
  ProxyConfig config = l.config;
  config.port = port;
  // The port argument always replaces the stored one; the transparent port only when given.
  if (transparent_port) config.transparent_port = transparent_port;
  // Each connection holds descriptors: the shell's default soft limit would
  // cap the proxy long before the system does. A failure leaves the limit as
  // it is, and the proxy keeps its connections within it.
  (void)raiseOpenFileLimit();
  auto proxy = std::make_unique<InterceptingProxy>(config, l.handler, l.ca.get());
  // On failure l.proxy stays empty, so a later nf_init may try again.
  if (!proxy->start().isOk()) return kNfStatusFail;
  l.proxy = std::move(proxy);
  return kNfStatusSuccess;
}

uint16_t nf_getListenPort() {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  return l.proxy ? l.proxy->port() : 0;
}

uint16_t nf_getTransparentPort() {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  return l.proxy ? l.proxy->transparentPort() : 0;
}

void nf_setUpstreamProxies(const UpstreamProxies& proxies) {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  l.config.upstream_proxies = proxies;
  if (l.proxy) l.proxy->setUpstreamProxies(proxies);
}

NfStatus nf_addRule(const NF_RULE* rule, int to_head) {
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  if (!l.proxy) return kNfStatusNotInitialised;
  if (!rule) return kNfStatusFail;
  l.proxy->addRule(*rule, to_head != 0);
  return kNfStatusSuccess;
}

void nf_free() {
  Layer& l = layer();
  std::unique_ptr<InterceptingProxy> proxy;
  {
    std::lock_guard lock(l.mu);
    proxy = std::move(l.proxy);
  }
  // stop() runs outside the lock: it may wait about two seconds for connections and then for the
  // workers, and other nf_ and pf_ calls are not held up meanwhile.
  if (proxy) proxy->stop();
}

void pf_free() {
  nf_free();
  Layer& l = layer();
  std::lock_guard lock(l.mu);
  // With the handler cleared, nf_init returns kNfStatusNotInitialised until pf_init runs again.
  l.handler = nullptr;
  l.ca.reset();
}

// --- endpoint calls ---------------------------------------------------------

NfStatus nf_tcpDisableFiltering(uint64_t id) {
  // Endpoint calls take no layer lock; an unknown or closed id gives kNfStatusInvalidEndpoint.
  std::shared_ptr<Connection> c = findConnection(id);
  if (!c) return kNfStatusInvalidEndpoint;
  c->release();
  return kNfStatusSuccess;
}

int pf_addFilter(uint64_t id, int type, uint32_t, int, int) {
  std::shared_ptr<Connection> c = findConnection(id);
  return c && c->addFilter(type) ? 1 : 0;
}

int pf_canDisableFiltering(uint64_t id) {
  std::shared_ptr<Connection> c = findConnection(id);
  return c && c->canDisableFiltering() ? 1 : 0;
}

int pf_postObject(uint64_t id, PFObject* object) {
  if (!object) return 0;
  std::shared_ptr<Connection> c = findConnection(id);
  return c && c->post(*object) ? 1 : 0;
}

namespace {

// Raw bytes into one side of a connection, behind what is queued there.
NfStatus postBytes(uint64_t id, const char* buf, int len,
                   void (Connection::*side)(std::string bytes)) {
  std::shared_ptr<Connection> c = findConnection(id);
  if (!c) return kNfStatusInvalidEndpoint;
  // A negative length, or a null buffer with bytes, is refused; null with length 0 posts an empty
  // string.
  if (len < 0 || (!buf && len)) return kNfStatusFail;
  ((*c).*side)(std::string(buf, size_t(len)));
  return kNfStatusSuccess;
}

}  // namespace

NfStatus nf_tcpPostSend(uint64_t id, const char* buf, int len) {
  return postBytes(id, buf, len, &Connection::sendToServer);
}

NfStatus nf_tcpPostReceive(uint64_t id, const char* buf, int len) {
  return postBytes(id, buf, len, &Connection::sendToClient);
}

NfStatus nf_tcpSetConnectionState(uint64_t id, int) {
  return findConnection(id) ? kNfStatusSuccess : kNfStatusInvalidEndpoint;
}

int nf_getProcessNameW(uint32_t pid, wchar_t* buffer, uint32_t len) {
  if (!buffer || len == 0) return 0;
  // From here on every failure leaves an empty string in the buffer.
  buffer[0] = 0;
  std::optional<std::string> path = processImagePath(pid);
  if (!path) return 0;
  // UTF-8 to wide characters (UTF-32 here); an invalid byte stands for itself.
  std::wstring wide;
  const std::string& s = *path;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the count of continuation bytes: 0xF0 and up three, 0xE0 up two, 0xC0 up
    // one.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // The continuation bytes must lie inside the string. Example: C3 A9 has one extra byte; cp
    // starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
    bool ok = i + size_t(extra) < s.size() + (extra == 0 ? 1 : 0);
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A truncated or malformed sequence yields its lead byte as a code point, and decoding resumes
    // at the next byte.
    if (!ok) {
      cp = c;
      extra = 0;
    }
    wide.push_back(static_cast<wchar_t>(cp));
    i += size_t(extra) + 1;
  }
  // Room for the terminator is needed: five code points need len of at least 6, else 0 with the
  // buffer still empty.
  if (wide.size() + 1 > len) return 0;
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = 0;
  return 1;
}

// No UDP endpoints exist here, so every UDP call reports an invalid endpoint.
NfStatus nf_udpPostSend(uint64_t, const unsigned char*, const char*, int, UdpOptions*) {
  return kNfStatusInvalidEndpoint;
}
NfStatus nf_udpPostReceive(uint64_t, const unsigned char*, const char*, int, UdpOptions*) {
  return kNfStatusInvalidEndpoint;
}
NfStatus nf_udpSetConnectionState(uint64_t, int) { return kNfStatusInvalidEndpoint; }

}  // namespace veltrisko
