/*
 * Verifies a detached Ed25519 signature with OpenSSL. The key text goes through loadKey, which
 * accepts a PEM public key or 64 hex digits. The signature is taken as 64 raw bytes or decoded
 * from 128 hex digits, and both decoders share fromHex. The check itself is one EVP_DigestVerify
 * call over the whole data.
 */
#include "bridge/update_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>

namespace veltrisko::bridge {
namespace {

// The casts to unsigned char keep std::isspace defined for bytes above 127.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::string> fromHex(std::string_view hex) {
  // An odd number of digits cannot form whole bytes, so it fails. An empty input yields an empty
  // string, which the callers' size checks then reject.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each digit pair makes one byte; for example "7f" gives 7*16+15 = 127.
    out += char(hi * 16 + lo);
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr loadKey(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with("-----BEGIN")) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                  &BIO_free);
    if (!bio) return nullptr;
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // A PEM key of any other algorithm is refused, so only Ed25519 keys reach verification.
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
  }
  std::optional<std::string> raw = fromHex(text);
  // Only exactly 64 hex digits, that is 32 bytes, form a raw Ed25519 public key.
  if (!raw || raw->size() != 32) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), 32));
}

}  // namespace

Status verifyEd25519(std::string_view data, std::string_view signature,
                     std::string_view public_key) {
  PkeyPtr key = loadKey(public_key);
  if (!key) return Status::invalidArgument("no usable Ed25519 public key");
  std::string sig(signature);
  // An input of exactly 64 bytes is used as the raw signature. Any other length must be hex text,
  // optionally padded with white space, that decodes to 64 bytes.
  if (sig.size() != 64) {
    std::optional<std::string> decoded = fromHex(trimmed(signature));
    if (!decoded || decoded->size() != 64) return Status::corrupt("malformed signature");
    sig = *decoded;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the message itself, so no digest is named and the data go through a single
  // EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Status::internal("signature check could not start");
  int rc =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (rc != 1) return Status::corrupt("signature does not verify");
  return Status::ok();
}

}  // namespace veltrisko::bridge
