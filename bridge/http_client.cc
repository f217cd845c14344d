#include "bridge/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "base/text.h"

namespace veltrisko::bridge {
namespace {

constexpr size_t kBlockSize = 4096;
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 1024 * 1024;
constexpr int kMaxInterimAnswers = 32;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool isHeaderValue(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Bytes that may not appear raw in a request line are sent percent-encoded,
// as a browser would send them.
std::string encodeTarget(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool parsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return false;
  port = uint16_t(value);
  return true;
}

bool parseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port_text = after.substr(1);
    }
    in6_addr addr{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) return false;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : host)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || std::strchr("/\\?#@[]", c))
        return false;
  }
  if (host.empty()) return false;
  url.host = asciiLowered(host);
  url.port = defaultPort(url.scheme);
  if (has_port && !port_text.empty() && !parsePort(port_text, url.port)) return false;
  return true;
}

// Removes "." and ".." segments from an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 1;
  bool trailing_slash = false;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, next == std::string_view::npos ? path.npos : next - pos);
    trailing_slash = false;
    if (seg == ".") {
      trailing_slash = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else {
      out.push_back(seg);
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

// Blocks SIGPIPE on this thread while a socket is written, so that a peer
// that has gone away gives an error instead of ending the program.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~ScopedSigpipeBlock() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

std::string sslErrorText() {
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(err, buf, sizeof buf);
  return buf;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One TCP connection, with TLS on top for https. Each connect, send and
// receive is limited by the timeout.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    ssl_.reset();
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status open(const Url& url, const HttpClientOptions& options) {
    timeout_ = options.timeout;
    Status st = connectTcp(url);
    if (!st) return st;
    if (url.scheme == "https") return startTls(url, options);
    return Status::ok();
  }

  Status sendAll(std::string_view bytes) {
    ScopedSigpipeBlock no_sigpipe;
    while (!bytes.empty()) {
      ssize_t n;
      if (ssl_) {
        ERR_clear_error();
        int w = SSL_write(ssl_.get(), bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 20)));
        if (w <= 0) return ioFailure("send", SSL_get_error(ssl_.get(), w));
        n = w;
      } else {
        n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return errnoFailure("send");
        }
      }
      bytes.remove_prefix(size_t(n));
    }
    return Status::ok();
  }

  // Reads up to `size` bytes; 0 at the end of the stream.
  Result<size_t> receive(char* buf, size_t size) {
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_.get(), buf, int(size));
        if (r > 0) return size_t(r);
        int err = SSL_get_error(ssl_.get(), r);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        // A peer that closes without a TLS close_notify; HTTP bodies are
        // framed, and for close-delimited ones this is how servers end them.
        if (err == SSL_ERROR_SSL &&
            ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return size_t{0};
        }
        if (err == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
        return ioFailure("receive", err);
      }
      ssize_t n = recv(fd_, buf, size, 0);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      return errnoFailure("receive");
    }
  }

 private:
  Status errnoFailure(const char* what) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK)
      return Status::timeout(std::string(what) + " timed out");
    return Status::unavailable(std::string(what) + ": " + std::strerror(err));
  }

  Status ioFailure(const char* what, int ssl_error) {
    if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_WANT_READ ||
        ssl_error == SSL_ERROR_WANT_WRITE) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || ssl_error != SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        return Status::timeout(std::string(what) + " timed out");
      }
      return errnoFailure(what);
    }
    return Status::unavailable(std::string(what) + ": " + sslErrorText());
  }

  Status connectTcp(const Url& url) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(url.port);
    int rc = getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return Status::unavailable("name lookup of " + url.host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    Status last = Status::unavailable("no address for " + url.host);
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      int fd =
          socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        last = errnoFailure("socket");
        continue;
      }
      last = connectOne(fd, ai);
      if (last) {
        fd_ = fd;
        return Status::ok();
      }
      close(fd);
    }
    return last;
  }

  Status connectOne(int fd, const addrinfo* ai) {
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return errnoFailure("connect");
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&p, 1, int(timeout_.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) return Status::timeout("connect timed out");
      if (ready < 0) return errnoFailure("connect");
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        errno = err;
        return errnoFailure("connect");
      }
    }
    // From here on the socket blocks, each send and receive for at most the timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = time_t(timeout_.count() / 1000);
    tv.tv_usec = suseconds_t((timeout_.count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return Status::ok();
  }

  Status startTls(const Url& url, const HttpClientOptions& options) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Status::internal("TLS context: " + sslErrorText());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    int loaded = options.ca_file.empty()
                     ? SSL_CTX_set_default_verify_paths(ctx_.get())
                     : SSL_CTX_load_verify_locations(ctx_.get(), options.ca_file.c_str(), nullptr);
    if (loaded != 1) return Status::unavailable("trust store: " + sslErrorText());
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return Status::internal("TLS session: " + sslErrorText());
    SSL_set_fd(ssl_.get(), fd_);
    in6_addr addr6{};
    in_addr addr4{};
    bool is_ip = inet_pton(AF_INET, url.host.c_str(), &addr4) == 1 ||
                 inet_pton(AF_INET6, url.host.c_str(), &addr6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1)
        return Status::internal("TLS peer address: " + sslErrorText());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), url.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_.get(), url.host.c_str()) != 1)
        return Status::internal("TLS peer name: " + sslErrorText());
    }
    ScopedSigpipeBlock no_sigpipe;
    ERR_clear_error();
    int rc = SSL_connect(ssl_.get());
    if (rc != 1) {
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Status::unavailable(std::string("certificate of ") + url.host +
                                   " not accepted: " + X509_verify_cert_error_string(verify));
      }
      Status st = ioFailure("TLS handshake", SSL_get_error(ssl_.get(), rc));
      ssl_.reset();
      return st;
    }
    return Status::ok();
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_{10000};
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// Reads an answer from a connection in blocks of kBlockSize bytes.
class Reader {
 public:
  explicit Reader(Connection& conn) : conn_(conn) {}

  // One line without its CR LF (a bare LF ends a line too).
  Result<std::string> line() {
    std::string out;
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        out.append(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      out.append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      if (out.size() > kMaxLineBytes) return Status::corrupt("line too long");
      Result<size_t> n = fill();
      if (!n) return n.status();
      if (*n == 0) return Status::corrupt("connection closed in the middle of a line");
    }
  }

  // Exactly `count` bytes appended to `out`.
  Status exact(size_t count, std::string& out) {
    while (count > 0) {
      if (pos_ == buf_.size()) {
        Result<size_t> n = fill();
        if (!n) return n.status();
        if (*n == 0) return Status::corrupt("connection closed before the end of the body");
      }
      size_t take = std::min(count, buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
      count -= take;
    }
    return Status::ok();
  }

  // Everything up to the end of the stream, at most `limit` bytes in `out`.
  Status untilClose(size_t limit, std::string& out) {
    for (;;) {
      out.append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      if (out.size() > limit) return Status::ioError("body larger than the limit");
      Result<size_t> n = fill();
      if (!n) return n.status();
      if (*n == 0) return Status::ok();
    }
  }

 private:
  Result<size_t> fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + kBlockSize);
    Result<size_t> n = conn_.receive(buf_.data() + old, kBlockSize);
    buf_.resize(old + (n ? *n : 0));
    return n;
  }

  Connection& conn_;
  std::string buf_;
  size_t pos_ = 0;
};

bool parseStatusLine(std::string_view line, int& status, std::string& reason) {
  if (line.substr(0, 5) != "HTTP/") return false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3) return false;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    code = code * 10 + (rest[i] - '0');
  }
  if (rest.size() > 3 && rest[3] != ' ') return false;
  status = code;
  reason = std::string(trimSpaces(rest.substr(3)));
  return true;
}

Status readHeaders(Reader& reader, std::vector<HttpHeader>& headers) {
  size_t total = 0;
  for (;;) {
    Result<std::string> line = reader.line();
    if (!line) return line.status();
    if (line->empty()) return Status::ok();
    total += line->size();
    if (total > kMaxHeaderBytes) return Status::corrupt("header block too large");
    if ((line->front() == ' ' || line->front() == '\t') && !headers.empty()) {
      headers.back().value += ' ';
      headers.back().value += trimSpaces(*line);
      continue;
    }
    size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return Status::corrupt("malformed header line");
    headers.push_back({std::string(trimSpaces(std::string_view(*line).substr(0, colon))),
                       std::string(trimSpaces(std::string_view(*line).substr(colon + 1)))});
  }
}

Status readChunked(Reader& reader, size_t limit, std::string& body) {
  for (;;) {
    Result<std::string> line = reader.line();
    if (!line) return line.status();
    std::string_view size_text = *line;
    size_text = trimSpaces(size_text.substr(0, size_text.find(';')));
    uint64_t size = 0;
    auto [end, ec] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size())
      return Status::corrupt("malformed chunk size");
    if (size == 0) break;
    if (size > limit || body.size() + size > limit)
      return Status::ioError("body larger than the limit");
    Status st = reader.exact(size_t(size), body);
    if (!st) return st;
    Result<std::string> end_line = reader.line();
    if (!end_line) return end_line.status();
    if (!end_line->empty()) return Status::corrupt("chunk not followed by CR LF");
  }
  // Trailer fields, up to the empty line.
  std::vector<HttpHeader> trailer;
  return readHeaders(reader, trailer);
}

bool isChunked(const HttpResponse& response) {
  for (const HttpHeader& h : response.headers) {
    if (!equalsIgnoreAsciiCase(h.name, "Transfer-Encoding")) continue;
    std::string value = asciiLowered(h.value);
    if (value.find("chunked") != std::string::npos) return true;
  }
  return false;
}

std::string hostField(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != defaultPort(url.scheme)) host += ":" + std::to_string(url.port);
  return host;
}

bool isClientOwnedHeader(std::string_view name) {
  return equalsIgnoreAsciiCase(name, "Host") || equalsIgnoreAsciiCase(name, "Content-Length") ||
         equalsIgnoreAsciiCase(name, "Transfer-Encoding") ||
         equalsIgnoreAsciiCase(name, "Connection");
}

std::string requestBytes(const std::string& method, const Url& url,
                         const std::vector<HttpHeader>& headers, const std::string& body) {
  std::string out = method + " " + url.target + " HTTP/1.1\r\n";
  out += "Host: " + hostField(url) + "\r\n";
  bool own_agent = true;
  for (const HttpHeader& h : headers)
    if (equalsIgnoreAsciiCase(h.name, "User-Agent")) own_agent = false;
  if (own_agent) out += std::string("User-Agent: ") + kUserAgent + "\r\n";
  for (const HttpHeader& h : headers) {
    if (isClientOwnedHeader(h.name)) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  if (!body.empty() || method == "POST" || method == "PUT")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// One request on one connection; fills `response` with the final answer.
Status exchange(const std::string& method, const Url& url, const std::vector<HttpHeader>& headers,
                const std::string& body, const HttpClientOptions& options, HttpResponse& response) {
  Connection conn;
  Status st = conn.open(url, options);
  if (!st) return st;
  st = conn.sendAll(requestBytes(method, url, headers, body));
  if (!st) return st;

  Reader reader(conn);
  for (int interim = 0;; ++interim) {
    if (interim == kMaxInterimAnswers) return Status::corrupt("too many interim answers");
    Result<std::string> line = reader.line();
    if (!line) return line.status();
    int status = -1;
    std::string reason;
    if (!parseStatusLine(*line, status, reason)) return Status::corrupt("malformed status line");
    std::vector<HttpHeader> fields;
    st = readHeaders(reader, fields);
    if (!st) return st;
    // Interim answers (100 Continue and its kind) come before the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    response.status = status;
    response.reason = std::move(reason);
    response.headers = std::move(fields);
    break;
  }

  response.body.clear();
  if (method == "HEAD" || response.status == 204 || response.status == 304 ||
      response.status == 101)
    return Status::ok();
  if (isChunked(response)) return readChunked(reader, options.max_body_bytes, response.body);
  if (const std::string* length = response.header("Content-Length")) {
    uint64_t size = 0;
    std::string_view text = *length;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return Status::corrupt("malformed Content-Length");
    if (size > options.max_body_bytes) return Status::ioError("body larger than the limit");
    return reader.exact(size_t(size), response.body);
  }
  return reader.untilClose(options.max_body_bytes, response.body);
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (equalsIgnoreAsciiCase(h.name, name)) return &h.value;
  return nullptr;
}

Result<Url> parseUrl(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Status::invalidArgument("URL without a scheme");
  Url url;
  url.scheme = asciiLowered(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https")
    return Status::invalidArgument("unsupported URL scheme: " + url.scheme);
  std::string_view rest = text.substr(sep + 3);
  size_t auth_end = rest.find_first_of("/?#");
  if (!parseAuthority(rest.substr(0, auth_end), url))
    return Status::invalidArgument("bad host or port in URL");
  std::string_view target = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  target = target.substr(0, target.find('#'));
  url.target = encodeTarget(target);
  if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
  return url;
}

Result<Url> resolveUrl(const Url& base, std::string_view location) {
  location = trimSpaces(location);
  if (location.empty()) return Status::invalidArgument("empty location");
  size_t colon = location.find(':');
  size_t first_special = location.find_first_of("/?#");
  if (colon != std::string_view::npos &&
      (first_special == std::string_view::npos || colon < first_special))
    return parseUrl(location);
  if (location.substr(0, 2) == "//") return parseUrl(base.scheme + ":" + std::string(location));
  Url url = base;
  location = location.substr(0, location.find('#'));
  if (location.empty()) return url;
  std::string target;
  if (location.front() == '/') {
    target = std::string(location);
  } else if (location.front() == '?') {
    target = base.target.substr(0, base.target.find('?')) + std::string(location);
  } else {
    std::string base_path = base.target.substr(0, base.target.find('?'));
    target = base_path.substr(0, base_path.rfind('/') + 1) + std::string(location);
  }
  size_t query = target.find('?');
  std::string path = removeDotSegments(std::string_view(target).substr(0, query));
  if (query != std::string::npos) path += target.substr(query);
  url.target = encodeTarget(path);
  return url;
}

std::string urlToString(const Url& url) { return url.scheme + "://" + hostField(url) + url.target; }

Status httpFetch(const HttpRequest& request, const HttpClientOptions& options,
                 HttpResponse& response) {
  response = HttpResponse{};
  if (!isToken(request.method)) return Status::invalidArgument("bad request method");
  for (const HttpHeader& h : request.headers)
    if (!isToken(h.name) || !isHeaderValue(h.value))
      return Status::invalidArgument("bad request header");
  Result<Url> url = parseUrl(request.url);
  if (!url) return url.status();

  std::string method = request.method;
  std::string body = request.body;
  for (int redirects = 0;; ++redirects) {
    response = HttpResponse{};
    response.url = urlToString(*url);
    Status st = exchange(method, *url, request.headers, body, options, response);
    if (!st) return st;
    int s = response.status;
    if (s != 301 && s != 302 && s != 303) return Status::ok();
    const std::string* location = response.header("Location");
    if (!location) return Status::ok();
    if (redirects == options.max_redirects) return Status::corrupt("too many redirects");
    Result<Url> next = resolveUrl(*url, *location);
    if (!next) return Status::corrupt("unusable redirect location");
    url = std::move(next);
    // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
    if (s == 303 || method == "POST") {
      if (method != "HEAD") method = "GET";
      body.clear();
    }
  }
}

}  // namespace veltrisko::bridge
