/*
 * Performs one HTTP/1.1 transfer over a blocking stream, following 301, 302 and 303 redirects.
 * httpFetch validates the request, then loops: each pass calls exchange, which opens a fresh
 * connection and writes the bytes built by requestBytes. exchange then parses the head, skipping
 * interim answers, and reads the body by its framing under a size limit. TLS contexts are kept in
 * a process-wide map keyed by trust file and guarded by a mutex; this is the only state that calls
 * share.
 */
#include "bridge/http_client.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "net/blocking_stream.h"
#include "net/http_body.h"
#include "net/http_head.h"
#include "net/tls_client.h"
#include "net/url.h"

namespace veltrisko::bridge {
namespace {

// Size of the stack buffer each readSome fills before its bytes are appended to the unparsed
// input.
constexpr size_t kBlockSize = 4096;
// The 32nd interim answer fails the transfer, so at most 31 are skipped.
constexpr int kMaxInterimAnswers = 32;

// One TLS context per trust store, shared by the transfers that use it.
Result<std::shared_ptr<net::TlsClientContext>> tlsContextFor(const std::string& ca_file) {
  static std::mutex mu;
  // Allocated once and never destroyed, so no destructor runs for it at exit.
  static auto* contexts = new std::map<std::string, std::shared_ptr<net::TlsClientContext>>;
  std::lock_guard lock(mu);
  auto it = contexts->find(ca_file);
  if (it != contexts->end()) return it->second;
  net::TlsClientContext::Options options;
  options.trust_file = ca_file;
  Result<std::shared_ptr<net::TlsClientContext>> made = net::TlsClientContext::create(options);
  // Only successful creations are cached; a failed one is tried again on the next call with that
  // file.
  if (made) contexts->emplace(ca_file, *made);
  return made;
}

// The client writes Host and Content-Length itself and never sends Transfer-Encoding or
// Connection, so a caller's copies of these four are dropped.
bool isClientOwnedHeader(std::string_view name) {
  return equalsIgnoreAsciiCase(name, "Host") || equalsIgnoreAsciiCase(name, "Content-Length") ||
         equalsIgnoreAsciiCase(name, "Transfer-Encoding") ||
         equalsIgnoreAsciiCase(name, "Connection");
}

std::string requestBytes(const std::string& method, const net::Url& url,
                         const std::vector<HttpHeader>& headers, const std::string& body) {
  std::string out = method + " " + url.target + " HTTP/1.1\r\n";
  out += "Host: " + net::hostField(url) + "\r\n";
  bool own_agent = true;
  for (const HttpHeader& h : headers)
    if (equalsIgnoreAsciiCase(h.name, "User-Agent")) own_agent = false;
  if (own_agent) out += std::string("User-Agent: ") + kUserAgent + "\r\n";
  for (const HttpHeader& h : headers) {
    if (isClientOwnedHeader(h.name)) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  // For example, a POST with an empty body sends "Content-Length: 0", while a GET with an empty
  // body sends none.
  if (!body.empty() || method == "POST" || method == "PUT")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// One request on one connection; fills `response` with the final answer.
Status exchange(const std::string& method, const net::Url& url,
                const std::vector<HttpHeader>& headers, const std::string& body,
                const HttpClientOptions& options, HttpResponse& response) {
  // Stays null for "http", and the null context passed to open gives a plain connection.
  std::shared_ptr<net::TlsClientContext> tls;
  if (url.scheme == "https") {
    Result<std::shared_ptr<net::TlsClientContext>> context = tlsContextFor(options.ca_file);
    if (!context) return context.status();
    tls = *context;
  }
  Result<std::unique_ptr<net::BlockingStream>> stream =
      net::BlockingStream::open(url.host, url.port, tls.get(), options.timeout);
  if (!stream) return stream.status();
  Status st = (*stream)->writeAll(requestBytes(method, url, headers, body));
  if (!st) return st;

  // The answer is read in blocks; `in` holds what is not yet parsed.
  std::string in;
  char block[kBlockSize];
  auto fill = [&]() -> Result<size_t> {
    Result<size_t> n = (*stream)->readSome(block, sizeof block);
    if (n) in.append(block, *n);
    return n;
  };

  net::ResponseHead head;
  for (int interim = 0;;) {
    // The head is reset on each pass, so fields from an interim answer or an incomplete parse
    // never carry over.
    head = net::ResponseHead();
    net::HeadParse parse = net::parseResponseHead(in, net::HttpLimits{}, method, &head);
    if (parse.status == net::HeadStatus::kIncomplete) {
      Result<size_t> n = fill();
      if (!n) return n.status();
      if (*n == 0) return Status::corrupt("connection closed before the end of the answer's head");
      continue;
    }
    if (parse.status != net::HeadStatus::kComplete) return Status::corrupt("malformed answer head");
    // Bytes after the head stay in `in` as the start of the next head or of the body.
    in.erase(0, parse.consumed);
    // Interim answers (100 Continue and its kind) come before the real one.
    if (head.status < 200 && head.status != 101) {
      if (++interim == kMaxInterimAnswers) return Status::corrupt("too many interim answers");
      continue;
    }
    break;
  }
  // Status, reason and headers are set before the body is read, so they stay in the response if
  // reading the body fails.
  response.status = head.status;
  response.reason = std::string(head.reason());
  response.headers = std::move(head.headers);

  response.body.clear();
  // A declared length above the limit fails before any body is read; the check after each take
  // also covers chunked and until-close bodies.
  if (head.framing == net::BodyFraming::kLength && head.content_length > options.max_body_bytes)
    return Status::ioError("body larger than the limit");
  net::BodyReader reader;
  reader.start(head.framing, head.content_length);
  for (;;) {
    reader.take(in, &response.body);
    if (reader.bad()) return Status::corrupt("malformed chunked body");
    if (response.body.size() > options.max_body_bytes)
      return Status::ioError("body larger than the limit");
    if (reader.done()) return Status::ok();
    Result<size_t> n = fill();
    if (!n) return n.status();
    if (*n == 0) {
      // Only a body framed by the server's close ends normally at end of stream; for the other
      // framings that means the body was cut short.
      if (head.framing == net::BodyFraming::kUntilClose) return Status::ok();
      return Status::corrupt("connection closed before the end of the body");
    }
  }
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  const net::HeaderField* field = headers.findFirstField(name);
  // The pointer points into `headers` and is valid only while the response is not changed.
  return field ? &field->value : nullptr;
}

Status httpFetch(const HttpRequest& request, const HttpClientOptions& options,
                 HttpResponse& response) {
  response = HttpResponse{};
  // The method and headers are checked before any connection is opened; a bad one leaves the
  // response empty.
  if (!net::isToken(request.method)) return Status::invalidArgument("bad request method");
  for (const HttpHeader& h : request.headers)
    if (!net::isToken(h.name) || !net::isFieldValue(h.value))
      return Status::invalidArgument("bad request header");
  Result<net::Url> url = net::parseUrl(request.url);
  if (!url) return url.status();

  std::string method = request.method;
  std::string body = request.body;
  // `redirects` counts the hops already followed; with max_redirects 10, ten are followed and an
  // eleventh redirect answer fails.
  for (int redirects = 0;; ++redirects) {
    // Reset on each hop, so the response holds only the last answer, with `url` naming the address
    // it came from.
    response = HttpResponse{};
    response.url = net::urlToString(*url);
    Status st = exchange(method, *url, request.headers, body, options, response);
    if (!st) return st;
    int s = response.status;
    // Every other status, 307 and 308 included, is returned as the final answer.
    if (s != 301 && s != 302 && s != 303) return Status::ok();
    const std::string* location = response.header("Location");
    // A redirect without a Location header is itself returned as the final answer, with Ok.
    if (!location) return Status::ok();
    if (redirects == options.max_redirects) return Status::corrupt("too many redirects");
    Result<net::Url> next = net::resolveUrl(*url, *location);
    if (!next) return Status::corrupt("unusable redirect location");
    url = std::move(next);
    // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
    if (s == 303 || method == "POST") {
      // HEAD stays HEAD while its body is dropped; after a 301 or 302, a PUT keeps its method and
      // body.
      if (method != "HEAD") method = "GET";
      body.clear();
    }
  }
}

}  // namespace veltrisko::bridge
