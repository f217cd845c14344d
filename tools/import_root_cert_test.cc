#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "netfilter/cert_authority.h"
#include "netfilter/test_support.h"

namespace veltrisko {
namespace {

using testing_support::CommandResult;
using testing_support::runCommand;
using testing_support::TempDir;

class ImportRootCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = CertificateAuthority::openOrCreate(tmp_.file("root"), "NetFilterSDK");
    ASSERT_TRUE(ca.isOk());
    cert_ = (*ca)->certificatePath().string();
    home_ = tmp_.file("home");
    std::filesystem::create_directories(home_);
  }
  CommandResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VT_IMPORT_ROOT_CERT};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, {"HOME=" + home_});
  }
  // The trust flags of our nickname in `dir`, "" when absent; and how many
  // certificates carry it.
  std::string trustIn(const std::string& dir, int* copies) {
    CommandResult list = runCommand({"certutil", "-L", "-d", "sql:" + dir});
    std::string trust;
    *copies = 0;
    size_t pos = 0;
    while ((pos = list.out.find("Veltrisko Root", pos)) != std::string::npos) {
      ++*copies;
      size_t eol = list.out.find('\n', pos);
      std::string line = list.out.substr(pos, eol - pos);
      line.erase(line.find_last_not_of(' ') + 1);
      trust = line.substr(line.find_last_of(' ') + 1);
      pos = eol;
    }
    return trust;
  }

  TempDir tmp_;
  std::string cert_;
  std::string home_;
};

TEST_F(ImportRootCertTest, InstallsIntoChromiumAndEveryFirefoxProfileOnceEvenWhenRunAgain) {
  const std::string profile = home_ + "/.mozilla/firefox/abc.default-release";
  const std::string no_db = home_ + "/.mozilla/firefox/empty.profile";
  std::filesystem::create_directories(profile);
  std::filesystem::create_directories(no_db);
  ASSERT_EQ(runCommand({"certutil", "-N", "-d", "sql:" + profile, "--empty-password"}).exit_code,
            0);

  CommandResult first = run({cert_});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("created " + home_ + "/.pki/nssdb"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("added \"Veltrisko Root\" to " + profile), std::string::npos);
  CommandResult second = run({cert_});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("replaced"), std::string::npos) << second.out;

  for (const std::string& dir : {home_ + "/.pki/nssdb", profile}) {
    SCOPED_TRACE(dir);
    int copies = 0;
    EXPECT_EQ(trustIn(dir, &copies), "C,,");
    EXPECT_EQ(copies, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(no_db + "/cert9.db"));
  struct stat st {};
  ASSERT_EQ(stat((home_ + "/.pki/nssdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ImportRootCertTest, RefusesWhatIsNotACertificate) {
  EXPECT_EQ(run({}).exit_code, 2);
  std::string junk = tmp_.file("junk.cer");
  FILE* f = fopen(junk.c_str(), "w");
  fputs("not a certificate\n", f);
  fclose(f);
  CommandResult r = run({junk});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("could not add"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace veltrisko
