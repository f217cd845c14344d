#pragma once

// The interception layer: a local intercepting HTTP/HTTPS proxy that delivers
// browser traffic to a PFEvents handler as connections and protocol objects.
//
// Threads. nf_init starts a listener on 127.0.0.1 and N worker threads (N =
// hardware concurrency, at least 2) that run every socket operation and call
// the handler. Each client connection (an endpoint, with a process-wide unique
// 64-bit id) is served by one worker at a time, so the events of one endpoint
// never overlap, while different endpoints are handled in parallel. The nf_ and
// pf_ calls below may be made from any thread, including from inside an event;
// nf_free and pf_free must not be made from inside an event (they wait for the
// workers to end).
//
// Ownership. pf_init creates the process-wide protocol layer (handler,
// working folder, root certificate authority); nf_init creates the proxy on top
// of it; nf_free destroys the proxy, pf_free the protocol layer. The handler is
// the caller's and must outlive pf_free. Objects presented to the handler
// belong to the layer for the duration of the call; objects the handler makes
// with PFObject_create are its own, and pf_postObject copies what it sends.
//
// Road of a filtered connection: onTcpConnected (attach filters or release);
// with the proxy filter, a CONNECT becomes a type-101 object (stream 0 = host)
// given to onDataPartAvailable: kPFPartPass tunnels it untouched,
// kPFPartFilter decrypts it (with the TLS filter and TLS interception on) under
// a certificate minted for the host by the installation's own root, the
// upstream server being verified against the system trust store; with the
// HTTP filter every request and response becomes a type-200/201 object given
// to onDataPartAvailable once its head is complete. A TLS connection the
// packet filter redirected takes the same road, its ClientHello's server name
// standing for the CONNECT's host.

#include <cstdint>
#include <optional>
#include <string>

#include "netfilter/pf_events.h"
#include "netfilter/pf_header.h"
#include "netfilter/pf_object.h"

namespace veltrisko {

// Port the listener takes when the settings name none.
inline constexpr uint16_t kDefaultProxyPort = 8421;

// Protocol filters for pf_addFilter.
inline constexpr int kPFFilterTls = 100;    // decrypt CONNECT tunnels whose 101 object is filtered
inline constexpr int kPFFilterHttp = 200;   // HTTP requests and responses as objects 200 and 201
inline constexpr int kPFFilterProxy = 500;  // CONNECT requests as objects 101

// Rule of nf_addRule. A connection reaches the handler when the first rule
// that matches it has kNfRuleFilter in filtering_flag; it is relayed without
// events otherwise. Every field takes part, and a zero field matches anything.
// "Local" is the connecting process's end (the browser's socket), "remote"
// the end it connected to (the proxy's listener; for a connection the packet
// filter redirected, the address it was going to); ports in host byte order;
// an IPv4 address in the first four bytes of its array, in network byte
// order; an address with an all-zero mask must match exactly.
#pragma pack(push, 1)
struct NF_RULE {
  int32_t protocol;           // 0 any, 6 TCP (the proxy carries nothing else)
  uint32_t process_id;        // 0 any
  uint8_t direction;          // 0 any, else a set of kNfDirectionIn / kNfDirectionOut bits
  uint16_t local_port;        // 0 any
  uint16_t remote_port;       // 0 any
  uint16_t ip_family;         // 0 any, AF_INET, AF_INET6
  uint8_t local_address[16];  // all zero: any
  uint8_t local_address_mask[16];
  uint8_t remote_address[16];  // all zero: any
  uint8_t remote_address_mask[16];
  uint32_t filtering_flag;
};
#pragma pack(pop)
inline constexpr uint32_t kNfRuleFilter = 2;

// Opaque: what pf_getNFEventHandler gives to nf_init.
struct NfEventHandler;

// Accepted for compatibility; nothing to adjust here. Returns 1.
int nf_adjustProcessPriviledges();

// Sets up the protocol layer: `handler` receives the events; `working_folder`
// (created 0700 when missing; a relative name lives under
// $XDG_CONFIG_HOME/veltrisko, default ~/.config/veltrisko) holds the root CA:
// root_ca.key (private, mode 0600) and root_ca.cer (PEM certificate for the
// certificate installer). The CA is made on first start and kept. Returns
// non-zero on success, 0 when the folder or the CA cannot be set up.
int pf_init(PFEvents* handler, const wchar_t* working_folder);
int pf_init(PFEvents* handler, const char* working_folder);
// Names the root certificate (its subject common name). A CA with another
// name is replaced by a new one. Returns non-zero on success.
int pf_setRootSSLCertSubject(const char* subject);
// Path of the exported root certificate (PEM), empty before pf_init.
std::string pf_getRootSSLCertFileName();
// TLS interception on (default) or off; off makes every CONNECT a plain
// tunnel. Takes effect for new tunnels.
void pf_setHttpsFiltering(bool on);
// The handler to give to nf_init; nullptr before pf_init.
NfEventHandler* pf_getNFEventHandler();

// Starts the proxy on 127.0.0.1:`port` (0 takes a free port; see
// nf_getListenPort), and with `transparent_port` the transparent listener on
// 127.0.0.1 and [::1] at that port (0: a free one), which takes the
// connections the packet filter redirects here: each is served as the
// proxy serves a browser's (same events, filters and interception), sent on
// to the address it was going to, told by its first bytes: plain HTTP by its
// requests, TLS by the server its ClientHello names, anything else (TLS
// naming no server included) relayed untouched. `driver_name` is accepted
// and ignored. Returns kNfStatusSuccess, or a failure status when the proxy's
// listener cannot start or pf_init has not succeeded; the transparent
// listener failing to start fails nothing (nf_getTransparentPort says 0).
NfStatus nf_init(const char* driver_name, NfEventHandler* handler,
                 uint16_t port = kDefaultProxyPort,
                 std::optional<uint16_t> transparent_port = std::nullopt);
uint16_t nf_getListenPort();
// The transparent listener's port; 0 when it does not listen.
uint16_t nf_getTransparentPort();

// A proxy the filter goes through to reach servers (the user's own).
struct UpstreamProxy {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const UpstreamProxy&, const UpstreamProxy&) = default;
};
struct UpstreamProxies {
  // Plain HTTP requests go to it in absolute form.
  std::optional<UpstreamProxy> http;
  // TLS and CONNECT tunnels go through it with CONNECT.
  std::optional<UpstreamProxy> https;
  friend bool operator==(const UpstreamProxies&, const UpstreamProxies&) = default;
};
// Sets the proxies the browsers' connections go on through (none: straight
// to the servers), for server connections opened from now on. Connections
// redirected by the packet filter always go to the address they were going
// to. Works before nf_init too.
void nf_setUpstreamProxies(const UpstreamProxies& proxies);
// `to_head` non-zero puts the rule before the others.
NfStatus nf_addRule(const NF_RULE* rule, int to_head);
// Stop the proxy / the protocol layer; no event arrives after they return.
void nf_free();
void pf_free();

// Releases the connection: from now on it is relayed without events.
NfStatus nf_tcpDisableFiltering(uint64_t id);
// Attaches a protocol filter (kPFFilter*) to the connection; `flags`,
// `target` and `base_type` are accepted and not used. Meant for
// onTcpConnected. Returns non-zero on success.
int pf_addFilter(uint64_t id, int type, uint32_t flags, int target, int base_type);
// Sends a copy of `object` on its way. A type-201 object the handler made
// goes to the client as it is, and the connection ends after it when it says
// "Connection: close" or has no length; a reply posted while a request is
// presented answers that request, which then never reaches the server. The
// object presented to onDataAvailable (request or response) goes on to the
// server or the client, re-framed by the length of its body; a request can be
// posted only from inside that call. Returns non-zero when it was taken.
int pf_postObject(uint64_t id, PFObject* object);
// Non-zero when the connection carries no filtered traffic (released, no
// filters, or a plain tunnel).
int pf_canDisableFiltering(uint64_t id);

// Image path of process `pid` (from /proc/<pid>/exe) into `buffer` of `len`
// wide characters, NUL-terminated. Non-zero on success.
int nf_getProcessNameW(uint32_t pid, wchar_t* buffer, uint32_t len);

// Raw bytes into a connection: PostSend towards the server, PostReceive
// towards the client, queued behind what the proxy is already sending.
NfStatus nf_tcpPostSend(uint64_t id, const char* buf, int len);
NfStatus nf_tcpPostReceive(uint64_t id, const char* buf, int len);
// Accepted; the proxy does not suspend connections.
NfStatus nf_tcpSetConnectionState(uint64_t id, int suspended);
// The proxy carries no UDP: these answer kNfStatusInvalidEndpoint.
NfStatus nf_udpPostSend(uint64_t id, const unsigned char* remote_address, const char* buf, int len,
                        UdpOptions* options);
NfStatus nf_udpPostReceive(uint64_t id, const unsigned char* remote_address, const char* buf,
                           int len, UdpOptions* options);
NfStatus nf_udpSetConnectionState(uint64_t id, int suspended);

}  // namespace veltrisko
