#include "tools/rules_publish.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "bridge/download_methods.h"
#include "filter/rule_file.h"
#include "filter/url_rule_list.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tools/abp_convert.h"
#include "tools/match_input.h"
#include "tools/rules_tool.h"

namespace veltrisko {
namespace {

constexpr char kPublishUsage[] =
    "usage: veltrisko-rules publish --out DIR [--version N] [--allow LIST]... [--key HEX]\n"
    "                               [--app-version N] [--update FILE --sign-key KEY.pem] LIST...\n";

struct Options {
  std::string out;
  long long version = -1;
  long long app_version = 0;
  std::vector<std::string> lists;
  std::vector<std::string> allow_lists;
  UrlBaseKey key = kDefaultUrlBaseKey;
  std::string update;
  std::string sign_key;
};

bool parseNumber(const std::string& text, long long& out) {
  if (text.empty() || text.size() > 15) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// An Ed25519 signature of `data` (hexadecimal) and the key's public half
// (hexadecimal), from a PEM private key file.
Status signUpdate(const std::string& key_path, std::string_view data, std::string& signature,
                  std::string& public_key) {
  Result<std::string> pem = readFile(key_path);
  if (!pem.isOk()) return pem.status();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), int(pem->size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return Status::invalidArgument(key_path + ": not an Ed25519 private key in PEM");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t sig_size = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1)
    return Status::internal("the update could not be signed");
  unsigned char pub[32];
  size_t pub_size = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_size) != 1)
    return Status::internal("the public key could not be read");
  signature = hex(sig, sig_size);
  public_key = hex(pub, pub_size);
  return Status::ok();
}

Status writeOut(const std::string& out, const std::string& relative, std::string_view bytes) {
  std::string path = out + "/" + relative;
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (Status made = createDirectories(folder, 0755); !made.isOk()) return made;
  return writeFileAtomically(path, bytes);
}

}  // namespace

int runPublish(const std::vector<std::string>& args, std::FILE* err) {
  auto fail = [err](int code, const std::string& message) {
    std::fprintf(err, "veltrisko-rules: %s\n", message.c_str());
    if (code == kRulesExitUsage) std::fputs(kPublishUsage, err);
    return code;
  };
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= args.size()) return false;
      target = args[++i];
      return true;
    };
    std::string v;
    if (a == "--out") {
      if (!value(o.out)) return fail(kRulesExitUsage, "--out needs a folder");
    } else if (a == "--version" || a == "--app-version") {
      long long& target = a == "--version" ? o.version : o.app_version;
      if (!value(v) || !parseNumber(v, target))
        return fail(kRulesExitUsage, a + " needs a whole number");
    } else if (a == "--allow") {
      if (!value(v)) return fail(kRulesExitUsage, "--allow needs a list");
      o.allow_lists.push_back(v);
    } else if (a == "--key") {
      if (!value(v)) return fail(kRulesExitUsage, "--key needs a value");
      Result<std::array<uint8_t, 16>> parsed = parseKeyHex(v);
      if (!parsed.isOk()) return fail(kRulesExitUsage, "--key: " + parsed.status().message());
      o.key = *parsed;
    } else if (a == "--update") {
      if (!value(o.update)) return fail(kRulesExitUsage, "--update needs a file");
    } else if (a == "--sign-key") {
      if (!value(o.sign_key)) return fail(kRulesExitUsage, "--sign-key needs a key file");
    } else if (a.starts_with("-") && a != "-") {
      return fail(kRulesExitUsage, "publish: unknown option " + a);
    } else {
      o.lists.push_back(a);
    }
  }
  if (o.out.empty()) return fail(kRulesExitUsage, "publish: --out DIR is required");
  if (o.lists.empty()) return fail(kRulesExitUsage, "publish: no filter list given");
  if (o.update.empty() != o.sign_key.empty())
    return fail(kRulesExitUsage, "publish: --update and --sign-key go together");
  if (o.version < 0) {
    o.version = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }

  Result<BuiltBase> block = buildUrlBase(o.lists, BaseRole::kBlock, &o.key);
  if (!block.isOk()) return fail(kRulesExitData, block.status().message());
  Result<BuiltBase> allow = buildUrlBase(o.allow_lists, BaseRole::kAllow, &o.key);
  if (!allow.isOk()) return fail(kRulesExitData, allow.status().message());
  Result<std::string> cosmetic = encipherBase(block->element_hiding_lines, o.key);
  if (!cosmetic.isOk()) return fail(kRulesExitData, cosmetic.status().message());

  std::string signature, public_key, update;
  if (!o.update.empty()) {
    // The program file may be as large as a rule base.
    Result<std::string> program = readFile(o.update, kMaxRuleFileBytes);
    if (!program.isOk()) return fail(kRulesExitData, program.status().message());
    update = std::move(*program);
    Status signed_ok = signUpdate(o.sign_key, update, signature, public_key);
    if (!signed_ok.isOk()) return fail(kRulesExitData, signed_ok.message());
  }

  // The rule files first and the version last, so a server that is read
  // while the folder is being written never offers a version without its files.
  const std::string update_path = std::string(bridge::kUpdatePath).substr(1);
  struct File {
    std::string path;
    std::string_view bytes;
  };
  std::vector<File> files = {{"rules/url_block/aes", block->bytes},
                             {"rules/url_allow/aes", allow->bytes},
                             {"rules/html_block/aes", *cosmetic}};
  const std::string signature_line = signature + "\n";
  if (!update.empty()) {
    files.push_back({update_path, update});
    files.push_back({update_path + ".sig", signature_line});
  }
  const std::string app_version = std::to_string(o.app_version) + "\n";
  const std::string version = "{\"version\": " + std::to_string(o.version) + "}\n";
  files.push_back({"app_update/version.txt", app_version});
  files.push_back({"rules/ver", version});
  for (const File& f : files) {
    if (Status s = writeOut(o.out, f.path, f.bytes); !s.isOk())
      return fail(kRulesExitData, "cannot write " + f.path + ": " + s.message());
  }
  std::fprintf(err,
               "veltrisko-rules: published rule version %lld (%zu block rules, %zu allow rules)",
               o.version, block->records, allow->records);
  if (!update.empty()) std::fprintf(err, ", program version %lld", o.app_version);
  std::fprintf(err, " -> %s\n", o.out.c_str());
  if (!public_key.empty())
    std::fprintf(err, "veltrisko-rules: update public key %s\n", public_key.c_str());
  return 0;
}

}  // namespace veltrisko
