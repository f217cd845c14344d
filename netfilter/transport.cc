/*
 * Wraps one TCP socket, with a TLS stream over it once started, and runs every completion on the
 * transport's strand with a shared_from_this capture, so the object outlives its operations. Reads
 * land in a fixed 16 KiB buffer and are appended to in_, which the owner consumes from the front.
 * Sends go through a queue that writeNext writes one entry at a time. Each handler checks closed_,
 * so after close() no user callback runs, even when an aborted operation completes later.
 */
#include "netfilter/transport.h"

#include <utility>

namespace veltrisko {

using asio::ip::tcp;

// Every callback is bound to strand_ rather than left to the socket's own
// executor, so that a server connection can move to another client
// connection's strand while idle.
Transport::Transport(const ProxyStrand& strand) : strand_(strand), socket_(strand) {}

Transport::Transport(const ProxyStrand& strand, tcp::socket socket)
    : strand_(strand), socket_(std::move(socket)) {}

tcp::socket& Transport::socket() { return socket_; }

// The stream holds a reference to socket_, so socket_ must live as long as tls_; both are members
// of this object, which in-flight handlers keep alive.
void Transport::startTls(SSL* ssl) {
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, ssl);
}

SSL* Transport::ssl() { return tls_ ? tls_->native_handle() : nullptr; }

void Transport::handshake(asio::ssl::stream_base::handshake_type type,
                          std::function<void(const asio::error_code&)> done) {
  tls_->async_handshake(
      type, asio::bind_executor(strand_, [self = shared_from_this(),
                                          done = std::move(done)](const asio::error_code& ec) {
        if (!self->closed_) done(ec);
      }));
}

void Transport::handshake(asio::ssl::stream_base::handshake_type type, std::string received,
                          std::function<void(const asio::error_code&)> done) {
  // With nothing read ahead, this is the same as the overload without a buffer.
  if (received.empty()) return handshake(type, std::move(done));
  // The engine takes the bytes from the buffer as it goes: they live with
  // the operation.
  auto bytes = std::make_shared<std::string>(std::move(received));
  tls_->async_handshake(
      type, asio::buffer(*bytes),
      asio::bind_executor(strand_, [self = shared_from_this(), bytes, done = std::move(done)](
                                       const asio::error_code& ec, size_t) {
        if (!self->closed_) done(ec);
      }));
}

void Transport::read(std::function<void(bool)> done) {
  // The callback is stored before the guard, so a call while a read is in flight only replaces
  // what runs when it completes.
  read_done_ = std::move(done);
  if (reading_ || closed_) return;
  reading_ = true;
  auto handler = [self = shared_from_this()](const asio::error_code& ec, size_t n) {
    self->reading_ = false;
    // Taken out before it runs, so the callback can call read() again and install the next
    // callback without it being cleared afterwards.
    std::function<void(bool)> done = std::exchange(self->read_done_, {});
    if (self->closed_) return;
    // Bytes are appended only on success; asio reports end of stream as an error, so the peer's
    // close arrives as done(false).
    if (!ec) self->in_.append(self->buffer_.data(), n);
    if (done) done(!ec);
  };
  if (tls_)
    tls_->async_read_some(asio::buffer(buffer_), asio::bind_executor(strand_, std::move(handler)));
  else
    socket_.async_read_some(asio::buffer(buffer_),
                            asio::bind_executor(strand_, std::move(handler)));
}

void Transport::waitReadable(std::function<void(bool)> done) {
  socket_.async_wait(
      tcp::socket::wait_read,
      asio::bind_executor(
          strand_, [self = shared_from_this(), done = std::move(done)](const asio::error_code& ec) {
            if (!self->closed_) done(!ec);
          }));
}

void Transport::send(std::string bytes, std::function<void()> done) {
  if (closed_) return;
  queue_.push_back({std::move(bytes), std::move(done)});
  // Only one write is outstanding at a time: a send during a write just queues, and the handler
  // starts the next write.
  if (!writing_) writeNext();
}

void Transport::writeNext() {
  if (queue_.empty()) return;
  writing_ = true;
  auto handler = [self = shared_from_this()](const asio::error_code& ec, size_t) {
    if (self->closed_) return;
    self->writing_ = false;
    // On a failed write, every queued entry is dropped without running its done, and write_failed_
    // is exchanged out so it runs at most once.
    if (ec) {
      self->queue_.clear();
      if (std::function<void()> failed = std::exchange(self->write_failed_, {})) failed();
      return;
    }
    std::function<void()> done = std::move(self->queue_.front().done);
    self->queue_.pop_front();
    if (done) done();
    // If done() called send(), that call saw writing_ false and already started writeNext, so this
    // check avoids a second concurrent write.
    if (!self->writing_ && !self->closed_) self->writeNext();
  };
  // The buffer points into the front entry's string; push_back on a deque keeps references to
  // existing elements valid, and the entry is popped only after its write completes.
  asio::const_buffer bytes = asio::buffer(queue_.front().bytes);
  if (tls_)
    asio::async_write(*tls_, bytes, asio::bind_executor(strand_, std::move(handler)));
  else
    asio::async_write(socket_, bytes, asio::bind_executor(strand_, std::move(handler)));
}

bool Transport::idleAndOpen() {
  if (closed_ || reading_ || writing_ || !queue_.empty() || !in_.empty()) return false;
  // Bytes that TLS has already decrypted but not handed out count as unread.
  if (tls_ && SSL_has_pending(tls_->native_handle())) return false;
  // Nothing to read yet: neither a close nor stray bytes from the server.
  asio::error_code ec;
  // A one-byte peek in non-blocking mode, which leaves the socket non-blocking. Only would_block
  // returns true: a byte returned, end of stream or any other error means the peer spoke or
  // closed.
  socket_.non_blocking(true, ec);
  char byte;
  if (!ec) socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return ec == asio::error::would_block;
}

// Only the TCP sending direction is shut down; no TLS close_notify is sent here.
void Transport::shutdownSend() {
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void Transport::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // Queued callbacks hold their owners; dropping them breaks the cycles. The
  // bytes being written stay until their aborted write completes.
  while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
  if (writing_) queue_.front().done = nullptr;
  write_failed_ = nullptr;
  read_done_ = nullptr;
}

}  // namespace veltrisko
