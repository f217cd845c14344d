#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "filter/url_rule_list.h"

namespace veltrisko {

// The AES-128 key of the enciphered URL bases (one key for both).
using UrlBaseKey = std::array<uint8_t, 16>;

// The built-in key, used when the settings name none (see urlBaseKeySetting).
extern const UrlBaseKey kDefaultUrlBaseKey;

// The URL base files, in the program's folder.
inline constexpr std::string_view kBlockBaseFile = "urlbase_b.dat.enc";
inline constexpr std::string_view kAllowBaseFile = "urlbase_a.dat.enc";

// The record text of a base enciphered as the loader expects it: AES-128-CBC,
// all-zero initialisation vector, PKCS #7 padding.
Result<std::string> encipherBase(std::string_view text, const UrlBaseKey& key);

// Appends the records of an enciphered base, read in 128-byte blocks. The
// first deciphered byte of every block must be printable ASCII; otherwise the
// base is invalid, every rule it gave is dropped (`builder.clear()`) and the
// result is kCorrupt. A block that fails to decipher is dropped; an invalid
// first block, or a failure before any block was accepted, also ends reading.
Status readEncipheredBase(std::string_view bytes, const UrlBaseKey& key,
                          UrlRuleListBuilder& builder);

// Appends the records of a plain user file, read in 128-byte blocks: a block
// whose first byte is not printable is skipped when an earlier block was
// accepted, and ends reading otherwise. Nothing is ever dropped.
Status readUserBase(std::string_view bytes, UrlRuleListBuilder& builder);

// The user file beside a base: "urlbase_b.dat.enc" gives "urlbase_b_user.dat".
std::string userBaseFileName(std::string_view base_name);

// One list loaded from `folder`/`name` and its user file. A base missing
// from `folder` is read from `shipped_folder` when one is given (the program's
// own folder, when the lists live in the user's data folder).
struct RuleFileLoad {
  std::shared_ptr<const UrlRuleList> list;  // never null; empty when nothing loaded
  Status base_status;  // kNotFound: no base file; kCorrupt: it failed to decipher or test
  Status user_status;  // kNotFound: no user file (the usual case)
};
RuleFileLoad loadRuleFile(const std::filesystem::path& folder, std::string_view name,
                          const UrlBaseKey& key, const std::filesystem::path& shipped_folder = {});

// Both URL bases of `folder`: the block list, then the allow list.
struct UrlBases {
  RuleFileLoad block;
  RuleFileLoad allow;
};
UrlBases loadUrlBases(const std::filesystem::path& folder, const UrlBaseKey& key,
                      const std::filesystem::path& shipped_folder = {});

// The largest URL base or user file read.
inline constexpr uint64_t kMaxRuleFileBytes = uint64_t{1} << 30;

}  // namespace veltrisko
