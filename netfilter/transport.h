#pragma once

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace veltrisko {

using ProxyStrand = asio::strand<asio::io_context::executor_type>;

// Transport: one side of a proxied connection, the browser's or the
// server's: a TCP socket, with TLS on top once started; the bytes received
// and not yet consumed; the bytes queued for sending.
//
// Every operation in flight holds the transport, so its socket and TLS stream
// outlive their operations: whoever replaces a transport only closes the old
// one. After close() no callback of this transport runs (those of operations
// in flight are dropped when they complete, aborted).
//
// Held by shared_ptr (make it with std::make_shared). Called on: its strand.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(const ProxyStrand& strand);
  Transport(const ProxyStrand& strand, asio::ip::tcp::socket socket);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  asio::ip::tcp::socket& socket();
  bool isOpen() const { return !closed_; }
  // Nothing in flight or waiting (no read, write or queued bytes, nothing
  // received and unconsumed), and the peer has neither closed its end nor
  // sent anything since: a look at the socket that takes nothing.
  bool idleAndOpen();
  // Runs this idle transport's callbacks on `strand` from now on: a server
  // connection that goes on serving another client connection.
  void moveTo(const ProxyStrand& strand) { strand_ = strand; }
  bool isTls() const { return tls_ != nullptr; }
  // Starts TLS over the socket with `ssl` (taken over: freed with the stream).
  void startTls(SSL* ssl);
  // The TLS connection state, or null before startTls.
  SSL* ssl();
  void handshake(asio::ssl::stream_base::handshake_type type,
                 std::function<void(const asio::error_code&)> done);
  // The same, the peer's first handshake bytes having been read already
  // (`received`, taken before what the socket holds).
  void handshake(asio::ssl::stream_base::handshake_type type, std::string received,
                 std::function<void(const asio::error_code&)> done);

  // Bytes received and not yet consumed; the owner takes from the front.
  std::string& in() { return in_; }
  // Reads what arrives into in(); `done(false)` at the end of the stream or on
  // an error. A read while one is in flight only replaces its callback.
  void read(std::function<void(bool ok)> done);
  // Waits until the socket has something to read, without reading it.
  void waitReadable(std::function<void(bool ok)> done);

  // Queues `bytes`; `done` runs once they (and all before them) are written.
  // On a failed write the handler set with onWriteFailed runs instead, once.
  void send(std::string bytes, std::function<void()> done = {});
  bool sending() const { return writing_ || !queue_.empty(); }
  void onWriteFailed(std::function<void()> failed) { write_failed_ = std::move(failed); }

  // Ends the sending direction (TCP half-close).
  void shutdownSend();
  // Ends the connection and drops every callback.
  void close();

 private:
  struct Pending {
    std::string bytes;
    std::function<void()> done;
  };
  void writeNext();

  ProxyStrand strand_;  // where callbacks run
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  std::array<char, 16 * 1024> buffer_;
  std::string in_;
  std::deque<Pending> queue_;
  bool writing_ = false;
  bool reading_ = false;
  std::function<void(bool)> read_done_;
  bool closed_ = false;
  std::function<void()> write_failed_;
};

}  // namespace veltrisko
