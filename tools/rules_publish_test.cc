// Publishes small lists into a temporary folder and reads the folder back as
// the program does.
#include "tools/rules_publish.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/update_signature.h"
#include "filter/decision.h"
#include "filter/rule_file.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;

struct Published {
  int code = -1;
  std::string err;
};

Published publish(std::vector<std::string> args) {
  args.insert(args.begin(), "publish");
  std::FILE* err = std::tmpfile();
  Published p;
  p.code = runPublish(args, err);
  std::rewind(err);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) p.err.append(buf, n);
  std::fclose(err);
  return p;
}

std::string read(const fs::path& path) {
  Result<std::string> bytes = readFile(path);
  return bytes.isOk() ? *bytes : std::string("<missing>");
}

std::shared_ptr<const UrlRuleList> loadBase(const fs::path& path) {
  UrlRuleListBuilder builder;
  EXPECT_TRUE(readEncipheredBase(read(path), kDefaultUrlBaseKey, builder).isOk()) << path;
  return builder.build();
}

// A new Ed25519 key written as PEM into `path`; its public half as hex.
std::string makeSigningKey(const fs::path& path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  unsigned char pub[32];
  size_t size = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &size);
  std::string hex;
  for (unsigned char c : pub) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

TEST(RulesPublishTest, WritesTheFolderTheProgramReads) {
  TempDir dir;
  dir.write("block.txt", "! ads\n||ads.example^\n/banner/*\nexample.com##.ad-box\n");
  // Allow lists come as exception rules, or as plain rules.
  dir.write("allow.txt", "@@||good-ads.example^\n||fine-ads.example^$image\n");
  const fs::path out = dir.path() / "site";
  Published p = publish({"--out", out, "--version", "42", "--app-version", "7", "--allow",
                         dir.path() / "allow.txt", dir.path() / "block.txt"});
  ASSERT_EQ(0, p.code) << p.err;

  EXPECT_EQ("{\"version\": 42}\n", read(out / "rules/ver"));
  EXPECT_EQ("7\n", read(out / "app_update/version.txt"));
  EXPECT_FALSE(fs::exists(out / "app_update/up_Veltrsko.exe")) << "no update without a key";

  FilterLists lists;
  lists.block_list = loadBase(out / "rules/url_block/aes");
  lists.allow_list = loadBase(out / "rules/url_allow/aes");
  EXPECT_EQ(2u, lists.block_list->size());
  EXPECT_EQ(2u, lists.allow_list->size());
  EXPECT_EQ(0u, lists.allow_list->exceptionCount());
  struct Case {
    const char* url;
    const char* host;
    bool good_ads;
    Decision want;
  };
  const Case cases[] = {
      {"http://ads.example/x.js", "ads.example", false, Decision::kBlock},
      {"http://site.example/banner/1.png", "site.example", false, Decision::kBlock},
      {"http://site.example/page.html", "site.example", false, Decision::kPass},
      {"http://good-ads.example/a.js", "good-ads.example", true, Decision::kPassAllowed},
      {"http://good-ads.example/a.js", "good-ads.example", false, Decision::kPass},
      {"http://fine-ads.example/a.png", "fine-ads.example", true, Decision::kPassAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.want, decideRequest(lists, c.good_ads, c.url, c.host, ""));
  }
  // The element-hiding lines travel enciphered, one per line.
  EXPECT_FALSE(read(out / "rules/html_block/aes").empty());
  EXPECT_EQ(0u, read(out / "rules/html_block/aes").size() % 16);
}

TEST(RulesPublishTest, WithoutAllowListsTheAllowBaseLoadsEmpty) {
  TempDir dir;
  dir.write("block.txt", "||ads.example^\n");
  const fs::path out = dir.path() / "site";
  ASSERT_EQ(0, publish({"--out", out, "--version", "1", dir.path() / "block.txt"}).code);
  fs::create_directories(dir.path() / "program");
  fs::copy_file(out / "rules/url_allow/aes", dir.path() / "program" / kAllowBaseFile);
  RuleFileLoad load = loadRuleFile(dir.path() / "program", kAllowBaseFile, kDefaultUrlBaseKey);
  EXPECT_TRUE(load.base_status.isOk()) << load.base_status.toString();
  EXPECT_EQ(0u, load.list->size());
}

TEST(RulesPublishTest, SignedUpdateVerifiesAgainstThePrintedKey) {
  TempDir dir;
  dir.write("block.txt", "||ads.example^\n");
  dir.write("update.bin", std::string("\x7f"
                                      "ELF update program",
                                      19));
  const std::string public_key = makeSigningKey(dir.path() / "vendor.pem");
  const fs::path out = dir.path() / "site";
  Published p = publish({"--out", out, "--version", "5", "--app-version", "12", "--update",
                         dir.path() / "update.bin", "--sign-key", dir.path() / "vendor.pem",
                         dir.path() / "block.txt"});
  ASSERT_EQ(0, p.code) << p.err;
  EXPECT_NE(std::string::npos, p.err.find("update public key " + public_key)) << p.err;

  const std::string program = read(out / "app_update/up_Veltrsko.exe");
  const std::string signature = read(out / "app_update/up_Veltrsko.exe.sig");
  EXPECT_EQ(read(dir.path() / "update.bin"), program);
  EXPECT_TRUE(bridge::verifyEd25519(program, signature, public_key).isOk());
  EXPECT_FALSE(bridge::verifyEd25519(program + "x", signature, public_key).isOk());
}

TEST(RulesPublishTest, BadInputWritesNothing) {
  TempDir dir;
  dir.write("block.txt", "||ads.example^\n");
  dir.write("not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string out = dir.path() / "site";
  const std::string list = dir.path() / "block.txt";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {"no folder", {list}, 2},
      {"no list", {"--out", out}, 2},
      {"version not a number", {"--out", out, "--version", "12a", list}, 2},
      {"update without key", {"--out", out, "--update", list, list}, 2},
      {"unknown option", {"--out", out, "--fast", list}, 2},
      {"missing list", {"--out", out, (dir.path() / "none.txt").string()}, 1},
      {"bad signing key",
       {"--out", out, "--update", list, "--sign-key", (dir.path() / "not-a-key.pem").string(),
        list},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Published p = publish(c.args);
    EXPECT_EQ(c.code, p.code) << p.err;
    EXPECT_EQ(0u, p.err.rfind("veltrisko-rules: ", 0)) << p.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace veltrisko
