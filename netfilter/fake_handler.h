#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netfilter/netfilter.h"

namespace veltrisko::testing_support {

// A handler for tests: attaches the three protocol filters to every
// connection (or releases it), records what it is shown, and answers parts
// through a replaceable policy.
class FakeHandler : public PFEventsDefault {
 public:
  struct Seen {
    uint64_t id;
    int type;
    std::string stream0;
    std::string stream1;
    std::string body;
    bool whole;  // onDataAvailable rather than onDataPartAvailable
  };

  bool release_all = false;
  // Verdict for a part; default: 3 for everything.
  std::function<int(uint64_t, PFObject*)> part_policy;
  // What onDataAvailable does; default: post the object on.
  std::function<void(uint64_t, PFObject*)> whole_policy;

  void onTcpConnected(uint64_t id, TcpConnectionRecord* record) override {
    {
      std::lock_guard lock(mu_);
      connected_pids_.push_back(record->processId());
      remote_ends_.push_back(record->remoteAddress() + " " + std::to_string(record->remotePort()));
      ++connections_;
    }
    if (release_all) {
      nf_tcpDisableFiltering(id);
      return;
    }
    pf_addFilter(id, kPFFilterProxy, 0, 3, 0);
    pf_addFilter(id, kPFFilterTls, 0x40, 3, 0);
    pf_addFilter(id, kPFFilterHttp, 0, 3, 0);
  }
  void onTcpClosed(uint64_t, TcpConnectionRecord*) override {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  int onDataPartAvailable(uint64_t id, PFObject* obj) override {
    record(id, obj, false);
    return part_policy ? part_policy(id, obj) : kPFPartPass;
  }
  void onDataAvailable(uint64_t id, PFObject* obj) override {
    record(id, obj, true);
    if (whole_policy)
      whole_policy(id, obj);
    else
      pf_postObject(id, obj);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<uint32_t> connectedPids() const {
    std::lock_guard lock(mu_);
    return connected_pids_;
  }
  // "address port" of each connection's remote end, in order.
  std::vector<std::string> remoteEnds() const {
    std::lock_guard lock(mu_);
    return remote_ends_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Posts the reply the filter gives a blocked request.
  static void postNoContent(uint64_t id) {
    PFObject* reply = PFObject_create(kPFObjectHttpResponse, 3);
    reply->getStream(kPFStreamStatus)->write("HTTP/1.1 204 No Content\r\n");
    PFHeader h;
    h.addField("Connection", "close");
    reply->getStream(kPFStreamHeader)->write(h.toString());
    pf_postObject(id, reply);
    reply->free();
  }

 private:
  void record(uint64_t id, PFObject* obj, bool whole) {
    Seen s{id, obj->type(), std::string(obj->getStream(0)->view()), {}, {}, whole};
    if (obj->streamCount() == 3) {
      s.stream1 = obj->getStream(1)->view();
      s.body = obj->getStream(2)->view();
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<uint32_t> connected_pids_;
  std::vector<std::string> remote_ends_;
  int connections_ = 0;
  int closed_ = 0;
};

}  // namespace veltrisko::testing_support
