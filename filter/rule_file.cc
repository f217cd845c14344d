/*
 * Loads the block and allow URL rule lists. Each list comes from an enciphered base file and a
 * plain user file, and their "#"-separated records feed one UrlRuleListBuilder. Both readers walk
 * their input in 128-byte slices. A RecordSplitter carries an unfinished record into the next
 * slice and needs one finish() call at the end to flush the last record. A slice whose first byte
 * is not printable rejects a whole base, but only skips that slice of a user file.
 */
#include "filter/rule_file.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "platform/files.h"

namespace veltrisko {

// Chosen for this program; any 16 bytes do as long as the rule tool and the
// loader agree.
const UrlBaseKey kDefaultUrlBaseKey = {0x5e, 0x1b, 0x7a, 0xc3, 0x92, 0x0f, 0x44, 0xd8,
                                       0x6b, 0x21, 0xe7, 0x39, 0xa0, 0x5c, 0x8d, 0x13};

namespace {

// A multiple of the 16-byte AES block, so with padding off each slice deciphers to exactly its own
// length.
constexpr size_t kBlockBytes = 128;

bool isPrintable(char c) { return c >= 0x20 && c <= 0x7e; }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Gathers records across blocks: "#" ends a record, runs of "#" are one
// separator, empty records do not exist.
class RecordSplitter {
 public:
  explicit RecordSplitter(UrlRuleListBuilder& builder) : builder_(builder) {}

  // Example: with "ab" pending, feeding "c#d" finishes "abc" and leaves "d" pending; finish()
  // skips empty records, so "##" adds nothing.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t hash = bytes.find('#');
      append(bytes.substr(0, hash));
      if (hash == std::string_view::npos) return;
      finish();
      bytes.remove_prefix(hash + 1);
    }
  }

  // The pending record, if any, is the last one.
  void finish() {
    if (oversized_) {
      builder_.countSkipped();
    } else if (!pending_.empty()) {
      builder_.addRecord(pending_);
    }
    pending_.clear();
    oversized_ = false;
  }

  void discard() {
    pending_.clear();
    oversized_ = false;
  }

 private:
  void append(std::string_view piece) {
    if (oversized_) return;
    // Checked before appending, so pending_ never exceeds kMaxRecordBytes; later pieces are
    // ignored until finish() or discard().
    if (pending_.size() + piece.size() > UrlRuleListBuilder::kMaxRecordBytes) {
      // Too long to be a rule; the bytes up to the next "#" are dropped.
      oversized_ = true;
      pending_.clear();
      return;
    }
    pending_.append(piece);
  }

  UrlRuleListBuilder& builder_;
  std::string pending_;
  bool oversized_ = false;
};

}  // namespace

// Sized for one extra block because PKCS #7 padding adds 1 to 16 bytes: empty text gives 16 bytes,
// and 16 bytes of text give 32.
Result<std::string> encipherBase(std::string_view text, const UrlBaseKey& key) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv) != 1)
    return Status::internal("cipher setup failed");
  std::string out(text.size() + 16, '\0');
  int written = 0;
  int final_bytes = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), out_bytes, &written,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out_bytes + written, &final_bytes) != 1)
    return Status::internal("enciphering failed");
  out.resize(static_cast<size_t>(written + final_bytes));
  return out;
}

Status readEncipheredBase(std::string_view bytes, const UrlBaseKey& key,
                          UrlRuleListBuilder& builder) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv) != 1)
    return Status::internal("cipher setup failed");
  // Blocks are deciphered whole; the padding is checked and removed from the
  // last one by hand, so block k of the text is exactly block k of the file.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  RecordSplitter records(builder);
  Status status;
  bool accepted = false;
  unsigned char plain[kBlockBytes];
  for (size_t offset = 0; offset < bytes.size(); offset += kBlockBytes) {
    const std::string_view block = bytes.substr(offset, kBlockBytes);
    // Only the last slice may be short: a 304-byte file gives slices at 0 and 128 and a final
    // 48-byte one at 256.
    const bool final = offset + block.size() >= bytes.size();
    int n = 0;
    bool ok = block.size() % 16 == 0 &&
              EVP_DecryptUpdate(ctx.get(), plain, &n,
                                reinterpret_cast<const unsigned char*>(block.data()),
                                static_cast<int>(block.size())) == 1 &&
              static_cast<size_t>(n) == block.size();
    if (ok && final) {
      // PKCS #7: the last byte N must lie in 1 to 16, and the last N bytes must all equal N; a
      // 301-byte text ends in three bytes of 3, so n goes from 48 to 45.
      const unsigned pad = n > 0 ? plain[n - 1] : 0;
      ok = pad >= 1 && pad <= 16 && static_cast<int>(pad) <= n;
      for (unsigned k = 1; ok && k <= pad; ++k) ok = plain[n - k] == pad;
      if (ok) n -= static_cast<int>(pad);
    }
    if (!ok) {
      status = Status::corrupt("a block of the base does not decipher");
      // status keeps the failure even if later slices decipher, so kCorrupt may come back together
      // with added records.
      if (accepted && !final) continue;
      break;
    }
    // The last block may hold nothing but padding: no text, nothing to test.
    if (n == 0) break;
    // Only a slice's first byte is tested; a non-printable byte anywhere else stays inside its
    // record.
    if (!isPrintable(static_cast<char>(plain[0]))) {
      records.discard();
      builder.clear();
      return Status::corrupt("the base does not decipher to rule text");
    }
    records.feed(std::string_view(reinterpret_cast<const char*>(plain), static_cast<size_t>(n)));
    accepted = true;
  }
  // Also reached after a failed final slice, so the record pending from accepted slices is still
  // added.
  records.finish();
  return status;
}

Status readUserBase(std::string_view bytes, UrlRuleListBuilder& builder) {
  RecordSplitter records(builder);
  bool accepted = false;
  Status status;
  for (size_t offset = 0; offset < bytes.size(); offset += kBlockBytes) {
    const std::string_view block = bytes.substr(offset, kBlockBytes);
    if (!isPrintable(block.front())) {
      status = Status::corrupt("a block of the user file does not start with a printable byte");
      // The skipped slice's bytes are lost, so text on either side of it joins into one record
      // when no "#" falls between.
      if (accepted) continue;
      break;
    }
    records.feed(block);
    accepted = true;
  }
  records.finish();
  return status;
}

std::string userBaseFileName(std::string_view base_name) {
  constexpr std::string_view kSuffix = ".dat.enc";
  std::string name(base_name);
  // Only a trailing ".dat.enc" is removed; "rules" gives "rules_user.dat".
  if (base_name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  return name + "_user.dat";
}

RuleFileLoad loadRuleFile(const std::filesystem::path& folder, std::string_view name,
                          const UrlBaseKey& key, const std::filesystem::path& shipped_folder) {
  RuleFileLoad load;
  UrlRuleListBuilder builder;
  Result<std::string> base = readFile(folder / std::string(name), kMaxRuleFileBytes);
  // Only a missing base falls back; other read errors keep their status, and the user file is
  // never read from shipped_folder.
  if (base.status().code() == StatusCode::kNotFound && !shipped_folder.empty())
    base = readFile(shipped_folder / std::string(name), kMaxRuleFileBytes);
  Result<std::string> user = readFile(folder / userBaseFileName(name), kMaxRuleFileBytes);
  // The deciphered text is a little shorter than the base file.
  builder.reserve((base.isOk() ? base->size() : 0) + (user.isOk() ? user->size() : 0));
  // The base is read before the user file: rejecting the base clears the builder, which then holds
  // only base records, so user rules survive an invalid base.
  load.base_status = base.isOk() ? readEncipheredBase(*base, key, builder) : base.status();
  load.user_status = user.isOk() ? readUserBase(*user, builder) : user.status();
  load.list = builder.build();
  return load;
}

UrlBases loadUrlBases(const std::filesystem::path& folder, const UrlBaseKey& key,
                      const std::filesystem::path& shipped_folder) {
  UrlBases bases;
  bases.block = loadRuleFile(folder, kBlockBaseFile, key, shipped_folder);
  bases.allow = loadRuleFile(folder, kAllowBaseFile, key, shipped_folder);
  return bases;
}

}  // namespace veltrisko
