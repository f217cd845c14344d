#include "net/client_hello.h"

#include <cstdint>

namespace veltrisko::net {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloMessage = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordPayload = 16384;  // a plaintext record's limit
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameEntry = 0;

// Big-endian fields read from the front of a view; a read past the end
// clears ok() and gives zeros.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return data_.empty(); }
  size_t left() const { return data_.size(); }
  uint32_t number(size_t bytes) {
    if (data_.size() < bytes) return fail();
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(bytes);
    return v;
  }
  std::string_view bytes(size_t n) {
    if (data_.size() < n) {
      fail();
      return {};
    }
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  // A vector with a length prefix of `prefix` bytes.
  std::string_view vector(size_t prefix) { return bytes(number(prefix)); }

 private:
  uint32_t fail() {
    ok_ = false;
    data_ = {};
    return 0;
  }
  std::string_view data_;
  bool ok_ = true;
};

// The server name as a lower-case host name; empty when it is not one.
std::string hostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return {};
  std::string out;
  out.reserve(name.size());
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return {};
      label = 0;
    } else if (++label > 63) {
      return {};
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return {};
    out += c;
  }
  return label == 0 ? std::string() : out;  // an empty last label ("a..")
}

// The body of a ClientHello message; false when it is not well formed.
bool parseBody(std::string_view body, ClientHello* out) {
  Fields f(body);
  f.number(2);  // legacy_version
  f.bytes(32);  // random
  std::string_view session_id = f.vector(1);
  std::string_view suites = f.vector(2);
  std::string_view compression = f.vector(1);
  if (!f.ok() || session_id.size() > 32 || suites.size() < 2 || suites.size() % 2 != 0 ||
      compression.empty())
    return false;
  out->server_name.clear();
  if (f.atEnd()) return true;  // a hello without extensions names no server
  std::string_view extensions = f.vector(2);
  if (!f.ok() || !f.atEnd()) return false;
  Fields e(extensions);
  bool named = false;
  while (!e.atEnd()) {
    const uint32_t type = e.number(2);
    std::string_view data = e.vector(2);
    if (!e.ok()) return false;
    if (type != kServerNameExtension) continue;
    if (named) return false;  // an extension may appear once
    named = true;
    Fields list(data);
    std::string_view entries = list.vector(2);
    if (!list.ok() || !list.atEnd() || entries.empty()) return false;
    Fields entry(entries);
    while (!entry.atEnd()) {
      const uint32_t name_type = entry.number(1);
      std::string_view name = entry.vector(2);
      if (!entry.ok() || name.empty()) return false;
      if (name_type == kHostNameEntry && out->server_name.empty())
        out->server_name = hostName(name);
    }
  }
  return true;
}

}  // namespace

ClientHelloParse parseClientHello(std::string_view data, ClientHello* out) {
  using S = ClientHelloStatus;
  // The first record's header tells TLS from anything else.
  if (!data.empty() && static_cast<uint8_t>(data[0]) != kHandshakeRecord) return {S::kNotTls, 0};
  if (data.size() > 1 && data[1] != 3) return {S::kNotTls, 0};
  if (data.size() > 2 && static_cast<uint8_t>(data[2]) > 4) return {S::kNotTls, 0};

  // The handshake bytes of consecutive records; a view of the first record's
  // payload while the hello fits in it, as it nearly always does.
  std::string joined;
  std::string_view handshake;
  size_t pos = 0;
  for (;;) {
    if (data.size() - pos < kRecordHeader) return {S::kIncomplete, 0};
    const auto* header = reinterpret_cast<const uint8_t*>(data.data() + pos);
    if (header[0] != kHandshakeRecord || header[1] != 3) return {S::kBad, 0};
    const size_t length = size_t(header[3]) << 8 | header[4];
    if (length == 0 || length > kMaxRecordPayload) return {S::kBad, 0};
    if (pos + kRecordHeader + length > kMaxClientHelloBytes) return {S::kBad, 0};
    const size_t available = std::min(length, data.size() - pos - kRecordHeader);
    std::string_view payload = data.substr(pos + kRecordHeader, available);
    if (pos == 0) {
      handshake = payload;
    } else {
      if (joined.empty()) joined.assign(handshake);
      joined.append(payload);
      handshake = joined;
    }
    // The message header as soon as it is there: a message that is not a
    // ClientHello, or too long, is refused before it all arrives.
    if (handshake.size() >= 4) {
      const auto* m = reinterpret_cast<const uint8_t*>(handshake.data());
      if (m[0] != kClientHelloMessage) return {S::kBad, 0};
      const size_t body = size_t(m[1]) << 16 | size_t(m[2]) << 8 | m[3];
      if (body + 4 > kMaxClientHelloBytes) return {S::kBad, 0};
      if (handshake.size() >= body + 4) {
        if (available < length) return {S::kIncomplete, 0};  // the record's rest is still to come
        if (!parseBody(handshake.substr(4, body), out)) return {S::kBad, 0};
        return {S::kComplete, pos + kRecordHeader + length};
      }
    }
    if (available < length) return {S::kIncomplete, 0};
    pos += kRecordHeader + length;
  }
}

}  // namespace veltrisko::net
