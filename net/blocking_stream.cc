/*
 * Gives a blocking, time-limited connect, write and read on top of asio's asynchronous calls. Each
 * step starts one async operation on a private io_context and runs that context for at most the
 * timeout. Impl holds the context, the socket and, once TLS is set up, an ssl stream that uses the
 * same socket. open resolves, connects and optionally does the handshake, failing before any
 * BlockingStream exists. writeAll and readSome then use the TLS stream when present and the raw
 * socket otherwise.
 */
#include "net/blocking_stream.h"

#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <functional>
#include <optional>

#include "net/tls_client.h"

namespace veltrisko::net {

using asio::ip::tcp;

struct BlockingStream::Impl {
  explicit Impl(std::chrono::milliseconds t) : timeout(t) {}

  // Runs the operation that `start` begins until it has completed or the
  // timeout has passed; then `cancel` (by default: closing the socket) aborts
  // it and it is run to its end, so nothing of it outlives this call. False on
  // timeout.
  template <typename Start>
  bool await(Start start, std::function<void()> cancel = {}) {
    // Handlers write done through a reference. await does not return before every handler has run,
    // so the reference stays valid.
    bool done = false;
    // A context that earlier returned from run_for or run is stopped and would run nothing until
    // it is restarted.
    io.restart();
    start(done);
    io.run_for(timeout);
    if (done) return true;
    asio::error_code ignored;
    if (cancel)
      cancel();
    else
      socket.close(ignored);
    // The cancelled handler still has to run, with an error, so that it cannot later touch the
    // locals of a call that has already returned; run() drains it.
    io.restart();
    io.run();
    return false;
  }

  Status failure(const char* what, const asio::error_code& ec) {
    return Status::unavailable(std::string(what) + ": " + ec.message());
  }

  std::chrono::milliseconds timeout;
  asio::io_context io;
  tcp::socket socket{io};
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
};

BlockingStream::BlockingStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockingStream::~BlockingStream() = default;

Result<std::unique_ptr<BlockingStream>> BlockingStream::open(const std::string& host, uint16_t port,
                                                             TlsClientContext* tls,
                                                             std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>(timeout);
  Impl& s = *impl;
  asio::error_code ec;
  tcp::resolver resolver(s.io);
  tcp::resolver::results_type found;
  bool looked_up = s.await(
      [&](bool& done) {
        resolver.async_resolve(host, std::to_string(port),
                               [&](const asio::error_code& e, tcp::resolver::results_type r) {
                                 ec = e;
                                 found = std::move(r);
                                 done = true;
                               });
      },
      [&] { resolver.cancel(); });
  if (!looked_up) return Status::timeout("name lookup of " + host + " timed out");
  if (ec) return Status::unavailable("name lookup of " + host + ": " + ec.message());

  bool connected = s.await([&](bool& done) {
    asio::async_connect(s.socket, found, [&](const asio::error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
  });
  if (!connected) return Status::timeout("connect timed out");
  if (ec) return s.failure("connect", ec);
  // Sends small writes at once instead of holding them back to batch them; the error code from
  // this call is not checked.
  s.socket.set_option(tcp::no_delay(true), ec);

  if (tls) {
    SSL* ssl = tls->newConnection(host, port);
    if (!ssl) return Status::internal("TLS connection state for " + host);
    // Wraps the connected socket by reference, with the SSL state that newConnection gave for this
    // host.
    s.tls.emplace(s.socket, ssl);
    bool shook = s.await([&](bool& done) {
      s.tls->async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& e) {
        ec = e;
        done = true;
      });
    });
    if (!shook) return Status::timeout("TLS handshake with " + host + " timed out");
    if (ec) {
      // A failed handshake is first checked for a certificate verdict, so the message can name the
      // certificate problem instead of the bare TLS error.
      std::string problem = certificateProblem(s.tls->native_handle());
      if (!problem.empty())
        return Status::unavailable("certificate of " + host + " not accepted: " + problem);
      return Status::unavailable("TLS handshake with " + host + " failed: " + ec.message());
    }
  }
  return std::unique_ptr<BlockingStream>(new BlockingStream(std::move(impl)));
}

Status BlockingStream::writeAll(std::string_view bytes) {
  Impl& s = *impl_;
  asio::error_code ec;
  bool written = s.await([&](bool& done) {
    auto finish = [&](const asio::error_code& e, size_t) {
      ec = e;
      done = true;
    };
    if (s.tls)
      asio::async_write(*s.tls, asio::buffer(bytes), finish);
    else
      asio::async_write(s.socket, asio::buffer(bytes), finish);
  });
  if (!written) return Status::timeout("send timed out");
  if (ec) return s.failure("send", ec);
  return Status::ok();
}

Result<size_t> BlockingStream::readSome(char* buffer, size_t size) {
  Impl& s = *impl_;
  asio::error_code ec;
  size_t n = 0;
  bool read = s.await([&](bool& done) {
    auto finish = [&](const asio::error_code& e, size_t got) {
      ec = e;
      n = got;
      done = true;
    };
    if (s.tls)
      s.tls->async_read_some(asio::buffer(buffer, size), finish);
    else
      s.socket.async_read_some(asio::buffer(buffer, size), finish);
  });
  if (!read) return Status::timeout("receive timed out");
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return size_t{0};
  if (ec) return s.failure("receive", ec);
  return n;
}

}  // namespace veltrisko::net
