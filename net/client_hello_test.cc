/*
 * Checks parseClientHello against first flights written by OpenSSL and against ClientHellos built
 * byte by byte from small length-prefix helpers. Each case pairs its bytes with the expected
 * status and server name. One test runs every case whole and checks the status, the lowered name,
 * and that consumed stops at the end of the records that carry the hello. The other test feeds
 * each complete case's prefixes shorter than consumed and requires kIncomplete for all of them.
 * cases() rebuilds the list for each test.
 */
#include "net/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace veltrisko::net {
namespace {

// The first flight of a real TLS client (OpenSSL), naming `server` when given.
std::string opensslHello(const char* server) {
  // Memory BIOs stand in for the socket. The handshake cannot go on without the server's reply, so
  // after SSL_do_handshake the out BIO holds the records the client wrote.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to ssl, so SSL_free below releases them as well.
  SSL_set_bio(ssl, in, out);
  if (server) SSL_set_tlsext_host_name(ssl, server);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants the server's answer
  char* bytes = nullptr;
  // The pointer borrows the BIO's memory, so the bytes are copied into a string before SSL_free.
  long n = BIO_get_mem_data(out, &bytes);
  std::string hello(bytes, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Writes `value` big-endian in `bytes` bytes, high byte first. be(5, 3) gives 0x00 0x00 0x05. Bits
// above the given width are dropped.
std::string be(uint32_t value, size_t bytes) {
  std::string out;
  for (size_t i = bytes; i > 0; --i) out += static_cast<char>((value >> (8 * (i - 1))) & 0xff);
  return out;
}
// Prefixes `body` with its length in `prefix` big-endian bytes, the form of every variable-length
// field built here.
std::string vec(const std::string& body, size_t prefix) { return be(body.size(), prefix) + body; }

// A hand-built ClientHello message body with these extensions (nothing: none).
std::string helloBody(const std::string* extensions) {
  // Version, a 32-byte random, an empty session id, a cipher suite list of one two-byte entry and
  // a compression list of one zero byte. When extensions are given, they follow as a block with a
  // two-byte length.
  std::string body = be(0x0303, 2) + std::string(32, 'r') + vec("", 1) + vec(be(0x1301, 2), 2) +
                     vec(std::string(1, '\0'), 1);
  if (extensions) body += vec(*extensions, 2);
  return body;
}
// Handshake message: type byte 1, then a three-byte body length.
std::string message(const std::string& body) { return "\x01" + be(body.size(), 3) + body; }
// Handshake record header with a two-byte payload length; parseClientHello checks this header
// first.
std::string record(const std::string& payload) { return "\x16\x03\x01" + vec(payload, 2); }
// Extension type 0 with its two-byte length, holding the server name list with its own two-byte
// length.
std::string sniExtension(const std::string& entries) { return be(0, 2) + vec(vec(entries, 2), 2); }
// One list entry: name type 0, then the name with a two-byte length.
std::string hostEntry(const std::string& name) { return std::string(1, '\0') + vec(name, 2); }

struct Case {
  const char* what;
  std::string bytes;
  ClientHelloStatus status;
  std::string server_name = "";
};

std::vector<Case> cases() {
  using S = ClientHelloStatus;
  const std::string real = opensslHello("WWW.Example.COM");
  // Drops the first record's five-byte header (type, two version bytes, two length bytes), leaving
  // the handshake message to be split over new records below.
  const std::string real_message = real.substr(5);
  // Two server name extensions in one hello; this case must come out kBad.
  const std::string ext_two = sniExtension(hostEntry("a.test")) + sniExtension(hostEntry("b.test"));
  // A list entry of type 7 carrying "x" comes before the host entry, so the parser must step over
  // it and still find named.test.
  const std::string ext_other_first =
      sniExtension(std::string("\x07") + vec("x", 2) + hostEntry("named.test"));
  // Inside the extension, one byte, "x", follows the part that the list length covers.
  const std::string ext_bad_list = be(0, 2) + vec(vec(hostEntry("a.test"), 2) + "x", 2);
  // A lone extension of another type, so the hello names no server.
  const std::string ext_alpn_only = be(16, 2) + vec(vec(vec("http/1.1", 1), 2), 2);
  // One byte over the longest label a host name allows, so the name is dropped while the hello
  // stays kComplete.
  std::string long_label(64, 'a');
  std::vector<Case> c = {
      {"real, with a name", real, S::kComplete, "www.example.com"},
      {"real, without a name", opensslHello(nullptr), S::kComplete, ""},
      {"real, name with a final dot", opensslHello("host.test."), S::kComplete, "host.test"},
      {"real, name that is no host name", opensslHello("a b.test"), S::kComplete, ""},
      {"real, name with a line break", opensslHello("a.test\r\nX: y"), S::kComplete, ""},
      {"real, followed by more bytes", real + "more", S::kComplete, "www.example.com"},
      {"real, over two records", record(real_message.substr(0, 7)) + record(real_message.substr(7)),
       S::kComplete, "www.example.com"},
      {"real, over many records",
       [&] {
         std::string out;
         // Slices of 50 bytes, each in its own record, so fields straddle record boundaries.
         for (size_t i = 0; i < real_message.size(); i += 50)
           out += record(real_message.substr(i, 50));
         return out;
       }(),
       S::kComplete, "www.example.com"},
      {"record with bytes after the hello", record(real_message + "zz"), S::kComplete,
       "www.example.com"},
      {"no extensions", record(message(helloBody(nullptr))), S::kComplete, ""},
      {"only other extensions", record(message(helloBody(&ext_alpn_only))), S::kComplete, ""},
      {"host name after an entry of another type", record(message(helloBody(&ext_other_first))),
       S::kComplete, "named.test"},
      {"label over 63 bytes",
       [&] {
         std::string ext = sniExtension(hostEntry(long_label + ".test"));
         return record(message(helloBody(&ext)));
       }(),
       S::kComplete, ""},
      {"empty last label", opensslHello("a.test.."), S::kComplete, ""},
      {"empty label",
       [&] {
         std::string ext = sniExtension(hostEntry("a..test"));
         return record(message(helloBody(&ext)));
       }(),
       S::kComplete, ""},
      // Not TLS: told from the first bytes.
      {"plain HTTP", "GET / HTTP/1.1\r\n", S::kNotTls},
      {"other first byte", std::string("\x17\x03\x03\x00\x10", 5), S::kNotTls},
      {"not version 3", std::string("\x16\x02\x00\x00\x10", 5), S::kNotTls},
      {"unknown minor version", std::string("\x16\x03\x09\x00\x10", 5), S::kNotTls},
      // TLS records that hold no well-formed hello.
      {"a server's hello", record("\x02" + be(4, 3) + "abcd"), S::kBad},
      {"empty record", record(""), S::kBad},
      {"record over the limit", std::string("\x16\x03\x01\x40\x01", 5) + std::string(100, 'x'),
       S::kBad},
      {"hello over the limit", record("\x01" + be(40000, 3) + "abc"), S::kBad},
      {"second record of another type",
       record(real_message.substr(0, 7)) + "\x17\x03\x03" + vec(real_message.substr(7), 2),
       S::kBad},
      {"server name twice", record(message(helloBody(&ext_two))), S::kBad},
      {"server name list longer than its extension", record(message(helloBody(&ext_bad_list))),
       S::kBad},
      {"extensions shorter than said",
       [&] {
         // Dropping the last byte leaves the extensions block one byte short of its stated length,
         // while the message and record lengths are recomputed to match.
         std::string body = helloBody(&ext_alpn_only);
         body.pop_back();
         return record(message(body));
       }(),
       S::kBad},
      {"bytes after the extensions",
       [&] { return record(message(helloBody(&ext_alpn_only) + "z")); }(), S::kBad},
      {"no cipher suites",
       record(message(be(0x0303, 2) + std::string(32, 'r') + vec("", 1) + vec("", 2) +
                      vec(std::string(1, '\0'), 1))),
       S::kBad},
      {"session id over 32 bytes",
       record(message(be(0x0303, 2) + std::string(32, 'r') + vec(std::string(33, 's'), 1) +
                      vec(be(0x1301, 2), 2) + vec(std::string(1, '\0'), 1))),
       S::kBad},
  };
  return c;
}

TEST(ClientHelloTest, TellsTheServerNameOrWhyNot) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    ClientHello hello;
    // Prefilled, so a case that expects an empty name also shows that the parser clears a name it
    // does not take.
    hello.server_name = "left over";
    ClientHelloParse p = parseClientHello(c.bytes, &hello);
    EXPECT_EQ(c.status, p.status);
    // Name and consumed are compared only for complete parses.
    if (c.status != ClientHelloStatus::kComplete) continue;
    EXPECT_EQ(c.server_name, hello.server_name);
    // For "real, followed by more bytes", the four bytes of "more" lie outside the records, so
    // consumed is the size less 4. Every other complete case ends with its last record, including
    // the one with "zz" inside the record.
    EXPECT_LE(p.consumed, c.bytes.size());
    // The records end where the hello ends (the extra bytes are not its).
    if (std::string_view(c.what).find("more bytes") != std::string_view::npos)
      EXPECT_EQ(c.bytes.size() - 4, p.consumed);
    else
      EXPECT_EQ(c.bytes.size(), p.consumed);
  }
}

// However the bytes arrive, a hello is never judged before it is whole.
TEST(ClientHelloTest, EveryPrefixOfAGoodHelloIsIncomplete) {
  for (const Case& c : cases()) {
    if (c.status != ClientHelloStatus::kComplete) continue;
    SCOPED_TRACE(c.what);
    ClientHelloParse whole;
    ClientHello hello;
    whole = parseClientHello(c.bytes, &hello);
    // Every length from zero up to one byte short of the records.
    for (size_t n = 0; n < whole.consumed; ++n) {
      ClientHello part;
      ASSERT_EQ(ClientHelloStatus::kIncomplete,
                parseClientHello(std::string_view(c.bytes).substr(0, n), &part).status)
          << "prefix of " << n << " bytes";
    }
  }
}

}  // namespace
}  // namespace veltrisko::net
