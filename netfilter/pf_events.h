#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "netfilter/pf_object.h"

namespace veltrisko {

// Status of the nf_ calls: 0 is success.
using NfStatus = int;
inline constexpr NfStatus kNfStatusSuccess = 0;
inline constexpr NfStatus kNfStatusFail = -1;
inline constexpr NfStatus kNfStatusInvalidEndpoint = -2;
inline constexpr NfStatus kNfStatusNotInitialised = -3;

// Direction of a connection: opened by a local process.
inline constexpr uint8_t kNfDirectionOut = 2;
inline constexpr uint8_t kNfDirectionIn = 1;

// Verdicts onDataPartAvailable returns for a partly assembled object.
inline constexpr int kPFPartFilter = 1;  // assemble it and hand it to onDataAvailable
inline constexpr int kPFPartPass = 3;    // pass it (and the rest of it) on unchanged, uninspected
inline constexpr int kPFPartBlock = 4;   // drop it: it never reaches its destination

// TCP connection record handed to the connection events. The owning process
// is looked up in /proc only when processId() is first asked for, so
// handlers that do not need it pay nothing.
class TcpConnectionRecord {
 public:
  // `owner_lookup` finds the process id (0 when unknown); called at most once.
  TcpConnectionRecord(uint8_t direction, std::string local_address, uint16_t local_port,
                      std::string remote_address, uint16_t remote_port,
                      std::function<uint32_t()> owner_lookup);

  // Process that opened the connection; 0 when it cannot be found.
  uint32_t processId() const;
  uint8_t direction() const { return direction_; }
  // The connecting process's end (the browser's socket) and the remote end
  // it connected to (the proxy's listener; for a connection the packet
  // filter redirected, the address it was going to).
  const std::string& localAddress() const { return local_address_; }
  uint16_t localPort() const { return local_port_; }
  const std::string& remoteAddress() const { return remote_address_; }
  uint16_t remotePort() const { return remote_port_; }

 private:
  uint8_t direction_;
  std::string local_address_;
  uint16_t local_port_;
  std::string remote_address_;
  uint16_t remote_port_;
  mutable std::once_flag once_;
  mutable uint32_t process_id_ = 0;
  std::function<uint32_t()> owner_lookup_;
};

// UDP records and options: the proxy carries no UDP, so these only complete
// the event interface.
struct UdpConnectionRecord {
  uint32_t process_id = 0;
};
struct UdpOptions {
  uint32_t flags = 0;
};

// PFEvents: the handler the interception layer calls. Sixteen operations, in
// this slot order.
//
// Called on: the layer's worker threads, several at a time for different
// connections, one at a time for one connection. Calls for one endpoint never
// overlap. A handler must not block for long: it holds a worker thread.
// Never called after nf_free/pf_free have returned.
class PFEvents {
 public:
  virtual void threadStarted() = 0;                                                // slot 0
  virtual void threadEnded() = 0;                                                  // slot 1
  virtual void onTcpConnectRequest(uint64_t id, TcpConnectionRecord* record) = 0;  // slot 2
  // Decides the connection's filtering: nf_tcpDisableFiltering releases it,
  // pf_addFilter attaches protocol filters. Without filters the connection is
  // relayed as it comes.
  virtual void onTcpConnected(uint64_t id, TcpConnectionRecord* record) = 0;       // slot 3
  virtual void onTcpClosed(uint64_t id, TcpConnectionRecord* record) = 0;          // slot 4
  virtual void onUdpCreated(uint64_t id, UdpConnectionRecord* record) = 0;         // slot 5
  virtual void onUdpConnectRequest(uint64_t id, UdpConnectionRecord* record) = 0;  // slot 6
  virtual void onUdpClosed(uint64_t id, UdpConnectionRecord* record) = 0;          // slot 7
  // A whole object (after verdict kPFPartFilter). It goes on only if the
  // handler posts it with pf_postObject during this call; otherwise it is
  // dropped. The object belongs to the layer and lives for the call.
  virtual void onDataAvailable(uint64_t id, PFObject* object) = 0;  // slot 8
  // An object whose head is complete; returns kPFPartFilter, kPFPartPass or
  // kPFPartBlock. The object belongs to the layer and lives for the call.
  virtual int onDataPartAvailable(uint64_t id, PFObject* object) = 0;             // slot 9
  virtual NfStatus tcpPostSend(uint64_t id, const char* buf, int len) = 0;        // slot 10
  virtual NfStatus tcpPostReceive(uint64_t id, const char* buf, int len) = 0;     // slot 11
  virtual NfStatus tcpSetConnectionState(uint64_t id, int suspended) = 0;         // slot 12
  virtual NfStatus udpPostSend(uint64_t id, const unsigned char* remote_address,  // slot 13
                               const char* buf, int len, UdpOptions* options) = 0;
  virtual NfStatus udpPostReceive(uint64_t id, const unsigned char* remote_address,  // slot 14
                                  const char* buf, int len, UdpOptions* options) = 0;
  virtual NfStatus udpSetConnectionState(uint64_t id, int suspended) = 0;  // slot 15

 protected:
  ~PFEvents() = default;
};

// PFEventsDefault: slots 10 to 15 pass their arguments to the matching nf_
// call (10 and 11 then release the connection when pf_canDisableFiltering
// says so); the notifications do nothing, onDataAvailable posts the object on
// unchanged and onDataPartAvailable passes every object.
class PFEventsDefault : public PFEvents {
 public:
  void threadStarted() override {}
  void threadEnded() override {}
  void onTcpConnectRequest(uint64_t, TcpConnectionRecord*) override {}
  void onTcpConnected(uint64_t, TcpConnectionRecord*) override {}
  void onTcpClosed(uint64_t, TcpConnectionRecord*) override {}
  void onUdpCreated(uint64_t, UdpConnectionRecord*) override {}
  void onUdpConnectRequest(uint64_t, UdpConnectionRecord*) override {}
  void onUdpClosed(uint64_t, UdpConnectionRecord*) override {}
  void onDataAvailable(uint64_t id, PFObject* object) override;
  int onDataPartAvailable(uint64_t, PFObject*) override { return kPFPartPass; }
  NfStatus tcpPostSend(uint64_t id, const char* buf, int len) override;
  NfStatus tcpPostReceive(uint64_t id, const char* buf, int len) override;
  NfStatus tcpSetConnectionState(uint64_t id, int suspended) override;
  NfStatus udpPostSend(uint64_t id, const unsigned char* remote_address, const char* buf, int len,
                       UdpOptions* options) override;
  NfStatus udpPostReceive(uint64_t id, const unsigned char* remote_address, const char* buf,
                          int len, UdpOptions* options) override;
  NfStatus udpSetConnectionState(uint64_t id, int suspended) override;

 protected:
  ~PFEventsDefault() = default;
};

}  // namespace veltrisko
