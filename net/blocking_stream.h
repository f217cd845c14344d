#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko::net {

class TlsClientContext;

// BlockingStream: one TCP connection to a server, with TLS on top when asked
// for, for callers that wait for each step (the download client). Every step
// (name lookup and connect, TLS handshake, each write, each read) waits at
// most the timeout given at open.
//
// Failures: kUnavailable (name lookup, connect, send, receive, TLS, the
// server's certificate), kTimeout. One thread at a time.
class BlockingStream {
 public:
  // Connects to `host`:`port`, trying each address the name has in turn; with
  // `tls`, sets up TLS verified for `host` through that context.
  static Result<std::unique_ptr<BlockingStream>> open(const std::string& host, uint16_t port,
                                                      TlsClientContext* tls,
                                                      std::chrono::milliseconds timeout);
  ~BlockingStream();
  BlockingStream(const BlockingStream&) = delete;
  BlockingStream& operator=(const BlockingStream&) = delete;

  Status writeAll(std::string_view bytes);
  // Reads up to `size` bytes; 0 at the end of the stream (a TLS server that
  // closes without close_notify ends the stream too: HTTP frames its bodies,
  // and servers end close-delimited ones so).
  Result<size_t> readSome(char* buffer, size_t size);

 private:
  struct Impl;
  explicit BlockingStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrisko::net
