#pragma once

#include <string_view>

#include "base/status.h"

namespace veltrisko::bridge {

// Checks a detached Ed25519 signature of `data`.
//
// `public_key`: a PEM public key ("-----BEGIN PUBLIC KEY-----") or the 32 raw
// key bytes written as 64 hexadecimal digits. `signature`: the 64 raw bytes,
// or the same written as 128 hexadecimal digits; surrounding white space is
// ignored for the written forms. Ok only when the key is usable and the
// signature verifies; an empty key never verifies.
Status verifyEd25519(std::string_view data, std::string_view signature,
                     std::string_view public_key);

}  // namespace veltrisko::bridge
