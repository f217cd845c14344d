#pragma once

// The first message of a TLS client, read as far as a transparent
// interception needs it: whether the first bytes of a connection are TLS at
// all, and which server the client names in them (SNI). A pure function over
// bytes: the caller keeps the bytes and hands them on untouched.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrisko::net {

enum class ClientHelloStatus {
  kIncomplete,  // more bytes needed
  kComplete,
  kNotTls,  // not a TLS handshake record
  kBad,     // TLS records that do not hold a well-formed ClientHello, or one over the limit
};

struct ClientHello {
  // The host name of the server_name extension: lower case, without a final
  // dot. Empty when the hello names no host, or names one that is not a
  // host name (bytes other than letters, digits, "-", "_" and ".", an empty
  // label, longer than 253 bytes).
  std::string server_name;
};

struct ClientHelloParse {
  ClientHelloStatus status = ClientHelloStatus::kIncomplete;
  size_t consumed = 0;  // when complete: the bytes of the records that carry the hello
};

// The most hello bytes (records included) looked at: a longer hello is kBad.
// Real ones stay under 2 KiB, post-quantum key shares included.
inline constexpr size_t kMaxClientHelloBytes = 32 * 1024;

// Parses the ClientHello at the start of `data`, which may be spread over
// several handshake records. `out` is filled when complete.
ClientHelloParse parseClientHello(std::string_view data, ClientHello* out);

}  // namespace veltrisko::net
