/*
 * Implements the lazy owner lookup of TcpConnectionRecord and the PFEventsDefault handler. Its
 * post and state slots forward to the matching nf_ calls, and its onDataAvailable posts each
 * object on.
 */
#include "netfilter/pf_events.h"

#include "netfilter/netfilter.h"

namespace veltrisko {

TcpConnectionRecord::TcpConnectionRecord(uint8_t direction, std::string local_address,
                                         uint16_t local_port, std::string remote_address,
                                         uint16_t remote_port,
                                         std::function<uint32_t()> owner_lookup)
    : direction_(direction),
      local_address_(std::move(local_address)),
      local_port_(local_port),
      remote_address_(std::move(remote_address)),
      remote_port_(remote_port),
      owner_lookup_(std::move(owner_lookup)) {}

uint32_t TcpConnectionRecord::processId() const {
  // std::call_once runs the lookup at most once even when several threads ask together; a record
  // built without a lookup reports 0.
  std::call_once(once_, [this] { process_id_ = owner_lookup_ ? owner_lookup_() : 0; });
  return process_id_;
}

// An object not posted during this call is dropped, so the default posts it unchanged.
void PFEventsDefault::onDataAvailable(uint64_t id, PFObject* object) { pf_postObject(id, object); }

NfStatus PFEventsDefault::tcpPostSend(uint64_t id, const char* buf, int len) {
  NfStatus status = nf_tcpPostSend(id, buf, len);
  // Once the connection carries no filtered traffic it is released, so later bytes skip the
  // events. The send's status is returned, not the release's.
  if (pf_canDisableFiltering(id)) nf_tcpDisableFiltering(id);
  return status;
}

NfStatus PFEventsDefault::tcpPostReceive(uint64_t id, const char* buf, int len) {
  NfStatus status = nf_tcpPostReceive(id, buf, len);
  if (pf_canDisableFiltering(id)) nf_tcpDisableFiltering(id);
  return status;
}

// Forwarded as is; the proxy accepts the call but does not suspend connections.
NfStatus PFEventsDefault::tcpSetConnectionState(uint64_t id, int suspended) {
  return nf_tcpSetConnectionState(id, suspended);
}

NfStatus PFEventsDefault::udpPostSend(uint64_t id, const unsigned char* remote_address,
                                      const char* buf, int len, UdpOptions* options) {
  // Forwarded; the proxy carries no UDP, so this answers kNfStatusInvalidEndpoint.
  return nf_udpPostSend(id, remote_address, buf, len, options);
}

NfStatus PFEventsDefault::udpPostReceive(uint64_t id, const unsigned char* remote_address,
                                         const char* buf, int len, UdpOptions* options) {
  return nf_udpPostReceive(id, remote_address, buf, len, options);
}

NfStatus PFEventsDefault::udpSetConnectionState(uint64_t id, int suspended) {
  return nf_udpSetConnectionState(id, suspended);
}

}  // namespace veltrisko
