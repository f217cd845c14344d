// Fuzzes what any program redirected to the filter controls: its first
// bytes, read as a TLS ClientHello. Each input must parse without fault; a
// server name is always a lower-case host name; and the verdict does not
// depend on how the bytes arrive (a prefix of a complete hello is
// incomplete, a prefix of anything else is incomplete or gets the same
// verdict).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/client_hello.h"

using namespace veltrisko::net;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkName(const std::string& name) {
  check(name.size() <= 253);
  for (char c : name)
    check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
  if (!name.empty()) check(name.front() != '.' && name.back() != '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  ClientHello whole;
  ClientHelloParse w = parseClientHello(data, &whole);
  if (w.status == ClientHelloStatus::kComplete) {
    check(w.consumed > 0 && w.consumed <= data.size() && w.consumed <= kMaxClientHelloBytes);
    checkName(whole.server_name);
    // The bytes after the hello do not change it.
    ClientHello exact;
    ClientHelloParse e = parseClientHello(data.substr(0, w.consumed), &exact);
    check(e.status == ClientHelloStatus::kComplete && e.consumed == w.consumed);
    check(exact.server_name == whole.server_name);
  }
  // One cut, chosen by the input, stands for every way the bytes may arrive.
  size_t cut = size == 0 ? 0 : bytes[size - 1] % size;
  ClientHello part;
  ClientHelloParse p = parseClientHello(data.substr(0, cut), &part);
  if (w.status == ClientHelloStatus::kComplete && cut < w.consumed)
    check(p.status == ClientHelloStatus::kIncomplete);
  else
    check(p.status == ClientHelloStatus::kIncomplete || p.status == w.status);
  return 0;
}
