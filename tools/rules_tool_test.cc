// Runs the built veltrisko-rules program on small files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "filter/rule_file.h"
#include "testing/temp_dir.h"
#include "tools/match_input.h"

// The spawned program inherits this process's environment through this.
extern char** environ;

namespace veltrisko {
namespace {

namespace fs = std::filesystem;

// exit_code stays -1 when the program could not be started or did not exit normally.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Counts line feeds, so a last line without one is not counted; the tests use this to demand
// exactly one line on `err`.
size_t countLines(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

// A request line "url<TAB>referer<TAB>type<TAB>site" and the answer for it.
struct TypedLine {
  const char* line;
  const char* expected;
};

// Each test gets a fresh temporary folder. Every file the tests write, and every captured stream,
// lives in that folder.
class RulesToolTest : public testing::Test {
 protected:
  void SetUp() override {
    // /proc/self/exe names this test binary, so the program under test is looked for in the same
    // folder; the fixture stops early if it is not there.
    tool_ = fs::read_symlink("/proc/self/exe").parent_path() / "veltrisko-rules";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the program with `input` on stdin; stdout and stderr are captured.
  ToolRun run(std::vector<std::string> args, std::string_view input = {}) {
    // The input goes through a file even when it is empty. The stdout and stderr files are
    // truncated on each open, so one run's output never shows up in the next.
    writeTestFile(path("stdin"), input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, path("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is the program path. argv points into the strings of `args`, which live until the
    // spawn has returned.
    args.insert(args.begin(), tool_.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun result;
    // When the spawn fails, the test is marked failed and the result keeps exit_code -1.
    if (posix_spawn(&pid, tool_.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << tool_;
      return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by a signal reads as -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readTestFile(path("stdout"));
    result.err = readTestFile(path("stderr"));
    return result;
  }

  // Runs `match` on the lines with each of the argument lists; every run must answer the table.
  void expectAnswers(const std::vector<std::vector<std::string>>& runs,
                     const std::vector<TypedLine>& lines) {
    // Each line and each answer is followed by a line feed, matching one answer line per request
    // line.
    std::string input, expected;
    for (const TypedLine& l : lines) {
      input += std::string(l.line) + "\n";
      expected += std::string(l.expected) + "\n";
    }
    for (const std::vector<std::string>& args : runs) {
      // The argument count tells apart the runs that share one table.
      SCOPED_TRACE(testing::Message() << args.size() << " arguments");
      ToolRun r = run(args, input);
      EXPECT_EQ(0, r.exit_code) << r.err;
      // When the whole output matches there is nothing more to check. Otherwise the answers are
      // compared line by line, so a failure names its request.
      if (r.out == expected) continue;
      // Name the lines that differ.
      std::string_view got = r.out;
      for (const TypedLine& l : lines) {
        // When no line feed is left, find returns npos and substr takes the rest. The min keeps
        // remove_prefix inside the string when the output has fewer lines than expected.
        std::string_view answer = got.substr(0, got.find('\n'));
        EXPECT_EQ(std::string_view(l.expected), answer) << l.line;
        got.remove_prefix(std::min(got.size(), answer.size() + 1));
      }
    }
  }

  // b.dat.enc built from kBlockList; damaged.dat.enc, whose text starts with a line feed and so
  // fails the printable-byte test; cut.dat.enc, the start of b.dat.enc, which does not decipher.
  void writeBases();

  // tmp_ must stay declared before dir_, because dir_'s initializer reads tmp_.path().
  TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  fs::path tool_;
};

// Of the eight lines, the header and the "!" comment are not rules, and the "##" element-hiding
// rule is skipped. That leaves five rules, one of them an "@@" exception.
constexpr char kBlockList[] =
    "[Adblock Plus 2.0]\n"
    "! a small list\n"
    "||ads.example.com^\n"
    "/banner/*$script\n"
    "||track.net^$third-party\n"
    "||img.example.com^$stylesheet\n"
    "example.com##.ad\n"
    "@@||ads.example.com/ok^\n";

void RulesToolTest::writeBases() {
  writeTestFile(path("list.txt"), kBlockList);
  ASSERT_EQ(0,
            run({"build", "-o", path("b.dat.enc").string(), path("list.txt").string()}).exit_code);
  // This base deciphers correctly, but its content fails the printable-byte check. It differs from
  // cut.dat.enc, which fails at deciphering itself.
  Result<std::string> damaged = encipherBase("\n||ads.example.com^", kDefaultUrlBaseKey);
  ASSERT_TRUE(damaged.isOk());
  writeTestFile(path("damaged.dat.enc"), *damaged);
  // 21 is not a multiple of 16, while every enciphered base is (checked in the first test), so
  // this prefix cannot be a whole base.
  writeTestFile(path("cut.dat.enc"), readTestFile(path("b.dat.enc")).substr(0, 21));
}

TEST_F(RulesToolTest, BuildThenDecryptGivesTheConvertedRecords) {
  // The same list, plain and gzip-compressed, gives the records once each.
  writeTestFile(path("list.txt"), kBlockList);
  // A gzip copy of the same list. Given both copies, the build keeps each rule only once.
  gzFile gz = gzopen(path("list.txt.gz").c_str(), "wb");
  ASSERT_NE(nullptr, gz);
  gzputs(gz, kBlockList);
  gzclose(gz);
  const std::string expected =
      "||ads.example.com^\n/banner/*$script\n||track.net^$third-party\n"
      "||img.example.com^$stylesheet\n@@||ads.example.com/ok^\n";

  ToolRun built = run({"build", "-o", path("b.dat.enc").string(), path("list.txt").string(),
                       path("list.txt.gz").string()});
  ASSERT_EQ(0, built.exit_code) << built.err;
  // Two copies of five rules give "kept 5" and "skipped duplicate 5"; each copy has one
  // element-hiding line, which gives 2.
  EXPECT_NE(std::string::npos, built.err.find("kept 5\n")) << built.err;
  EXPECT_NE(std::string::npos, built.err.find("of them exceptions 1\n")) << built.err;
  EXPECT_NE(std::string::npos, built.err.find("skipped duplicate 5\n")) << built.err;
  EXPECT_NE(std::string::npos, built.err.find("skipped element-hiding 2\n")) << built.err;
  std::string enciphered = readTestFile(path("b.dat.enc"));
  // A size that is a multiple of 16, with no host name in clear text, shows that the output was
  // enciphered.
  EXPECT_EQ(0u, enciphered.size() % 16);
  EXPECT_EQ(std::string::npos, enciphered.find("ads.example.com"));

  ToolRun shown = run({"decrypt", path("b.dat.enc").string()});
  ASSERT_EQ(0, shown.exit_code) << shown.err;
  EXPECT_EQ(expected, shown.out);

  ToolRun plain =
      run({"build", "--plain", "-o", path("b_user.dat").string(), path("list.txt").string()});
  ASSERT_EQ(0, plain.exit_code) << plain.err;
  // The plain form joins the records with '#' and has no separator after the last one.
  EXPECT_EQ(
      "||ads.example.com^#/banner/*$script#||track.net^$third-party#"
      "||img.example.com^$stylesheet#@@||ads.example.com/ok^",
      readTestFile(path("b_user.dat")));

  // Another key: the default one cannot read it back; the same key can.
  const std::string key = "00112233445566778899aabbccddeeff";
  ToolRun keyed =
      run({"build", "--key", key, "-o", path("k.dat.enc").string(), path("list.txt").string()});
  ASSERT_EQ(0, keyed.exit_code) << keyed.err;
  ToolRun wrong = run({"decrypt", path("k.dat.enc").string()});
  EXPECT_NE(0, wrong.exit_code);
  // With the wrong key, decrypt fails with a single error line and no partial listing.
  EXPECT_EQ(1u, countLines(wrong.err)) << wrong.err;
  ToolRun right = run({"decrypt", "--key", key, path("k.dat.enc").string()});
  EXPECT_EQ(expected, right.out) << right.err;
}

// One request line and its answer under three setups.
struct MatchCase {
  const char* line;
  const char* plain;       // block list only
  const char* good_ads;    // with the allow list and --good-ads
  const char* exceptions;  // with the exception list
};

// Expected outcomes: a scheme and host in mixed case still match. A port keeps the allow rule
// "||ads.example.com/good/" from lifting the block. A request host or Referer host under
// example.org passes with the exception list. The third-party rule blocks only with a Referer from
// another site. A host that merely contains ads.example.com passes.
constexpr MatchCase kMatchCases[] = {
    {"http://ads.example.com/x\t", "block", "block", "block"},
    {"http://ads.example.com/x", "block", "block", "block"},
    {"HTTP://Ads.Example.COM/Good/a.png\thttp://site.com/", "block", "pass", "block"},
    {"http://ads.example.com:8080/good/a.png\thttp://site.com/", "block", "block", "block"},
    {"http://ads.example.com/x\thttp://www.example.org/page", "block", "block", "pass"},
    {"http://a.b.example.org/banner/x.js\thttp://site.com/", "block", "block", "pass"},
    {"http://x.com/banner/a.js\t", "block", "block", "block"},
    {"http://x.com/banner/a.png\t", "pass", "pass", "pass"},
    {"http://cdn.track.net/p.gif\thttp://site.com/\r", "block", "block", "block"},
    {"http://cdn.track.net/p.gif\thttps://www.track.net/", "pass", "pass", "pass"},
    {"http://cdn.track.net/p.gif\t", "pass", "pass", "pass"},
    {"https://badads.example.com.evil.net/\t", "pass", "pass", "pass"},
};

TEST_F(RulesToolTest, MatchDecidesWithBlockAllowExceptionsAndGoodAds) {
  writeTestFile(path("list.txt"), kBlockList);
  ASSERT_EQ(0,
            run({"build", "-o", path("b.dat.enc").string(), path("list.txt").string()}).exit_code);
  writeTestFile(path("allow.txt"), "||ads.example.com/good/\n");
  ASSERT_EQ(0,
            run({"build", "--plain", "-o", path("a_user.dat").string(), path("allow.txt").string()})
                .exit_code);
  // A CR LF line ending is accepted, and "abc", at three bytes, is ignored.
  writeTestFile(path("exceptions.txt"), "example.org\r\nabc\n");

  std::string input, plain, good_ads, exceptions;
  for (const MatchCase& c : kMatchCases) {
    input += std::string(c.line) + "\n";
    plain += std::string(c.plain) + "\n";
    good_ads += std::string(c.good_ads) + "\n";
    exceptions += std::string(c.exceptions) + "\n";
  }
  struct Mode {
    std::vector<std::string> args;
    const std::string* expected;
  };
  const std::string block = path("b.dat.enc").string();
  // Giving --allow without --good-ads must answer exactly like the block base alone.
  const Mode modes[] = {
      {{"match", "--block", block}, &plain},
      // The allow list only counts with --good-ads.
      {{"match", "--block", block, "--allow", path("a_user.dat").string()}, &plain},
      {{"match", "--block", block, "--allow", path("a_user.dat").string(), "--good-ads"},
       &good_ads},
      {{"match", "--block", block, "--exceptions", path("exceptions.txt").string()}, &exceptions},
  };
  // The last argument tells apart the modes in a failure trace.
  for (const Mode& mode : modes) {
    SCOPED_TRACE(testing::Message() << mode.args.back());
    ToolRun r = run(mode.args, input);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(*mode.expected, r.out);
  }

  // A block base given as plain record text.
  ToolRun r = run({"match", "--block", path("a_user.dat").string()},
                  "http://ads.example.com/good/x\nhttp://ads.example.com/x\n");
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("block\npass\n", r.out);
}

// Allow lists are published as exception rules; built with --allow they become the allow base's
// entries, and what they name passes while good ads are shown.
TEST_F(RulesToolTest, AllowListInExceptionFormAllowsWithGoodAds) {
  writeTestFile(path("block.txt"), "||ads.example.com^\n||track.net^\n");
  // The third line repeats the first, which gives "skipped duplicate 1".
  writeTestFile(path("allow.txt"),
                "[Adblock Plus 2.0]\n! acceptable ads\n@@||ads.example.com/good/\n"
                "@@||track.net^$image,domain=news.org\n@@||ads.example.com/good/\n");
  ASSERT_EQ(0,
            run({"build", "-o", path("b.dat.enc").string(), path("block.txt").string()}).exit_code);
  ToolRun built =
      run({"build", "--allow", "-o", path("a.dat.enc").string(), path("allow.txt").string()});
  ASSERT_EQ(0, built.exit_code) << built.err;
  EXPECT_NE(std::string::npos, built.err.find("skipped duplicate 1\n")) << built.err;
  // The "@@" is removed from the decrypted records, while the rule's options are kept.
  EXPECT_EQ("||ads.example.com/good/\n||track.net^$image,domain=news.org\n",
            run({"decrypt", path("a.dat.enc").string()}).out);

  const std::string block = path("b.dat.enc").string();
  const std::string allow = path("a.dat.enc").string();
  // Built as a block base, the same list is exception rules only, which lift nothing of the
  // allow list: every line below is blocked then, as it is without --good-ads.
  ASSERT_EQ(0, run({"build", "-o", path("as_block.dat.enc").string(), path("allow.txt").string()})
                   .exit_code);
  expectAnswers(
      {{"match", "--block", block},
       {"match", "--block", block, "--allow", allow},
       {"match", "--block", block, "--allow", path("as_block.dat.enc").string(), "--good-ads"}},
      {{"http://ads.example.com/good/a.png\thttp://site.org/", "block"},
       {"http://ads.example.com/x.png\thttp://site.org/", "block"},
       {"http://cdn.track.net/p.gif\thttp://news.org/\timage", "block"},
       {"http://cdn.track.net/p.js\thttp://news.org/\tscript", "block"},
       {"http://cdn.track.net/p.gif\thttp://other.org/\timage", "block"}});
  // With --good-ads, only the named requests pass. The script fails the rule's $image, and
  // other.org fails domain=news.org.
  expectAnswers({{"match", "--block", block, "--allow", allow, "--good-ads"}},
                {{"http://ads.example.com/good/a.png\thttp://site.org/", "pass"},
                 {"http://ads.example.com/x.png\thttp://site.org/", "block"},
                 {"http://cdn.track.net/p.gif\thttp://news.org/\timage", "pass"},
                 {"http://cdn.track.net/p.js\thttp://news.org/\tscript", "block"},
                 {"http://cdn.track.net/p.gif\thttp://other.org/\timage", "block"}});
}

TEST_F(RulesToolTest, EncipheredBaseTakesItsUserFileAlong) {
  writeTestFile(path("list.txt"), "||ads.example.com^\n");
  // urlbase_b.dat.enc is paired with urlbase_b_user.dat; the user file's rules add to those of the
  // base.
  ASSERT_EQ(0, run({"build", "-o", path("urlbase_b.dat.enc").string(), path("list.txt").string()})
                   .exit_code);
  writeTestFile(path("urlbase_b_user.dat"), "||extra.net^");
  ToolRun r = run({"match", "--block", path("urlbase_b.dat.enc").string()},
                  "http://ads.example.com/\nhttp://extra.net/\nhttp://other.net/\n");
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("block\nblock\npass\n", r.out);
}

// One failing run, the answers it gave before the error, and the expected error text.
struct BadCase {
  const char* name;
  std::vector<std::string> args;  // "@" is replaced by the temporary folder
  const char* input;
  int exit_code;
  const char* out;      // what was answered before the error
  const char* message;  // part of the one-line error
};

TEST_F(RulesToolTest, BadInputEndsWithOneLineErrorAndNonZeroExit) {
  ASSERT_NO_FATAL_FAILURE(writeBases());
  // A ".gz" file that the build cannot read as a list.
  writeTestFile(path("bad.gz"), std::string("\x1f\x8b\x08\x00garbage", 12));

  const BadCase cases[] = {
      {"missing base", {"match", "--block", "@/none.dat.enc"}, "", 1, "", "cannot open"},
      {"missing plain base", {"match", "--block", "@/none.dat"}, "", 1, "", "cannot open"},
      {"decrypt damaged base", {"decrypt", "@/damaged.dat.enc"}, "", 1, "", "damaged base"},
      {"decrypt cut base", {"decrypt", "@/cut.dat.enc"}, "", 1, "", "damaged base"},
      {"missing exceptions",
       {"match", "--block", "@/b.dat.enc", "--exceptions", "@/none.txt"},
       "",
       1,
       "",
       "cannot open"},
      {"malformed line",
       {"match", "--block", "@/b.dat.enc"},
       "http://ads.example.com/\thttp://a/\nhttp://x.com/\tref\tscript\tnone\textra\n"
       "http://ads.example.com/\n",
       1,
       "block\n",
       "line 2: more than four fields"},
      {"unknown type",
       {"match", "--block", "@/b.dat.enc"},
       "http://ads.example.com/\t\tscript\nhttp://x.com/\t\tscirpt\n",
       1,
       "block\n",
       "line 2: unknown type scirpt"},
      {"unknown site",
       {"match", "--block", "@/b.dat.enc"},
       "http://x.com/\t\t\tcross-origin\n",
       1,
       "",
       "line 1: unknown site cross-origin"},
      {"url without host",
       {"match", "--block", "@/b.dat.enc"},
       "ads.example.com/x\n",
       1,
       "",
       "line 1: url without scheme://host"},
      {"missing list", {"build", "-o", "@/o.dat.enc", "@/none.txt"}, "", 1, "", "cannot open"},
      {"damaged list", {"build", "-o", "@/o.dat.enc", "@/bad.gz"}, "", 1, "", "cannot read"},
      {"bad key", {"decrypt", "--key", "12zz", "@/b.dat.enc"}, "", 2, "", "--key"},
      {"no block list", {"match"}, "", 2, "", "--block FILE is required"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      // "@/none.txt" becomes the temporary folder followed by "/none.txt".
      if (a.starts_with("@")) a = dir_.string() + a.substr(1);
    }
    ToolRun r = run(args, c.input);
    EXPECT_EQ(c.exit_code, r.exit_code);
    EXPECT_EQ(c.out, r.out);
    // Only the first line is checked for the prefix and the message, because usage errors append
    // the usage text.
    std::string first_line = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(first_line.starts_with("veltrisko-rules: ")) << r.err;
    EXPECT_NE(std::string::npos, first_line.find(c.message)) << r.err;
    // Usage errors (exit 2) add the usage text, so only bad-data errors must be a single line.
    if (c.exit_code == 1) {
      EXPECT_EQ(1u, countLines(r.err)) << r.err;
    }
  }
  // None of the failing builds created the output file.
  EXPECT_FALSE(fs::exists(path("o.dat.enc")));
}

TEST_F(RulesToolTest, DamagedBaseLoadsAsEmptyWithItsUserFileAndAWarning) {
  ASSERT_NO_FATAL_FAILURE(writeBases());
  // Both kinds of damage load as an empty base. ads.example.com passes, the user file's rule still
  // blocks extra.net, and the single stderr line is the warning.
  for (const char* name : {"damaged", "cut"}) {
    SCOPED_TRACE(name);
    writeTestFile(path(std::string(name) + "_user.dat"), "||extra.net^");
    ToolRun r = run({"match", "--block", path(std::string(name) + ".dat.enc").string()},
                    "http://ads.example.com/\nhttp://extra.net/\n");
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("pass\nblock\n", r.out);
    EXPECT_EQ(1u, countLines(r.err)) << r.err;
    EXPECT_TRUE(r.err.starts_with("veltrisko-rules: warning: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("damaged base")) << r.err;
  }
}

// Covers type options, negated types, party options, "important", and exceptions with their own
// paths, types and domains.
constexpr char kTypedList[] =
    "||ads.example.com^\n"
    "@@||ads.example.com/ok^\n"
    "@@||ads.example.com/partner/$script,domain=partner.org\n"
    "/banner/*$script\n"
    "||img.example.com^$image\n"
    "||track.net^$third-party\n"
    "||pix.net^$~third-party\n"
    "||imp.net^$important\n"
    "@@||imp.net^\n"
    "/frame/*$subdocument\n"
    "/not-image/*$~image\n"
    "||page.net^$document\n"
    "||nav.net^$third-party\n";

// For each request line, the answer expected from a base built from kTypedList.
const std::vector<TypedLine> kTypedLines = {
    // A host rule, and exceptions with their own pattern, types and pages.
    {"http://ads.example.com/x\t\timage", "block"},
    {"http://ads.example.com/ok/x\t\timage", "pass"},
    {"http://ads.example.com/partner/a.js\thttp://www.partner.org/\tscript", "pass"},
    {"http://ads.example.com/partner/a.js\thttp://other.org/\tscript", "block"},
    {"http://ads.example.com/partner/a.png\thttp://www.partner.org/\timage", "block"},
    // "important" is never lifted.
    {"http://imp.net/a\t\timage", "block"},
    // The announced type decides; without one, the url.
    {"http://x.com/banner/a.js\t\timage", "pass"},
    {"http://x.com/banner/a\t\tscript", "block"},
    {"http://x.com/banner/a.js", "block"},
    {"http://x.com/banner/a.js\t\t\t", "block"},
    {"http://img.example.com/a\t\timage", "block"},
    {"http://img.example.com/a\t\tstyle", "pass"},
    {"http://img.example.com/a.png", "block"},
    {"http://x.com/not-image/a\t\timage", "pass"},
    {"http://x.com/not-image/a\t\tempty", "block"},
    {"http://x.com/not-image/a\t\txmlhttprequest", "block"},
    // Third and first party: the Referer, else Sec-Fetch-Site, else neither.
    {"http://cdn.track.net/p.gif\t\timage\tcross-site", "block"},
    {"http://cdn.track.net/p.gif\t\timage\tsame-site", "pass"},
    {"http://cdn.track.net/p.gif\t\timage", "pass"},
    {"http://cdn.track.net/p.gif\thttp://news.org/\timage\tsame-site", "block"},
    {"http://pix.net/a\thttp://www.pix.net/\timage", "block"},
    {"http://pix.net/a\thttp://other.org/\timage", "pass"},
    {"http://pix.net/a\t\timage\tsame-origin", "block"},
    // Frames are blocked like any subresource; a top-level page only by "document" or a bare
    // host rule.
    {"http://x.com/frame/1\thttp://news.org/\tiframe", "block"},
    {"http://x.com/frame/1\thttp://news.org/\tdocument", "pass"},
    {"http://ads.example.com/\t\tdocument\tnone", "block"},
    {"http://ads.example.com/ok/\t\tdocument", "pass"},
    {"http://page.net/\t\tdocument", "block"},
    {"http://page.net/x.js\thttp://news.org/\tscript", "pass"},
    {"http://nav.net/\thttp://news.org/\tdocument\tcross-site", "pass"},
    {"http://nav.net/a.js\thttp://news.org/\tscript", "block"},
};

TEST_F(RulesToolTest, MatchTakesTypesSitesAndExceptionRules) {
  writeTestFile(path("typed.txt"), kTypedList);
  ASSERT_EQ(0,
            run({"build", "-o", path("t.dat.enc").string(), path("typed.txt").string()}).exit_code);
  // Exception rules apply whatever the allow list and --good-ads say.
  writeTestFile(path("allow_user.dat"), "||nothing.invalid^");
  const std::string block = path("t.dat.enc").string();
  // Both runs must give the same answers, because the exception rules live in the block base
  // itself.
  expectAnswers(
      {{"match", "--block", block},
       {"match", "--block", block, "--allow", path("allow_user.dat").string(), "--good-ads"}},
      kTypedLines);
}

// Records as the rule tool wrote them before types and exception rules, and what that tool's
// `match` answered for these requests.
constexpr char kOldRecords[] =
    "||ads.example.com^#/banner/*$script#||track.net^$third-party#||img.example.com^#/ad-$~script#"
    "/pix.$domain=a.com|~b.a.com#||cdn.ads.net/lib/$third-party,domain=site.com#"
    "||ads.net^$domain=~news.com#||x.com^#/ads.js$third-party,script#||script-only.net^$script";

// The answers expected for kOldRecords given as a plain block base. The Referer is the second
// field, so a first-party case needs the Referer to be on the same site.
const std::vector<TypedLine> kOldAnswers = {
    {"http://ads.example.com/x\t", "block"},
    {"https://a.b.ads.example.com:8080/banner\thttp://news.org/", "block"},
    {"http://x.org/banner/a.js\t", "block"},
    {"http://x.org/banner/a.png\t", "pass"},
    {"http://x.org/banner/data.json\t", "block"},
    {"http://cdn.track.net/p.gif\thttp://site.com/", "block"},
    {"http://cdn.track.net/p.gif\thttps://www.track.net/", "pass"},
    {"http://cdn.track.net/p.gif\t", "pass"},
    {"http://img.example.com/a.css\thttp://news.org/", "block"},
    {"http://x.org/ad-1.png\t", "block"},
    {"http://x.org/ad-1.js\t", "pass"},
    {"http://x.org/pix.gif\thttp://a.com/", "block"},
    {"http://x.org/pix.gif\thttp://b.a.com/", "pass"},
    {"http://x.org/pix.gif\thttp://c.com/", "pass"},
    {"http://cdn.ads.net/lib/a.js\thttp://site.com/", "block"},
    {"http://cdn.ads.net/lib/a.js\thttp://news.com/", "pass"},
    {"http://ads.net/other\thttp://news.com/", "pass"},
    {"http://ads.net/other\thttp://www.site.com/", "block"},
    {"http://www.x.com/\t", "block"},
    {"http://t.org/ads.js\thttp://news.org/", "block"},
    {"http://t.org/ads.js\thttp://t.org/", "pass"},
    {"http://script-only.net/a.php\t", "pass"},
    {"http://script-only.net/a.js\t", "block"},
};

TEST_F(RulesToolTest, OldBaseLoadsAndDecidesAsBeforeButForTopLevelPages) {
  // The records are written both enciphered and as plain text; decrypt reads only the enciphered
  // file.
  Result<std::string> enciphered = encipherBase(kOldRecords, kDefaultUrlBaseKey);
  ASSERT_TRUE(enciphered.isOk());
  writeTestFile(path("old.dat.enc"), *enciphered);
  writeTestFile(path("old_user.dat"), kOldRecords);
  ToolRun shown = run({"decrypt", path("old.dat.enc").string()});
  ASSERT_EQ(0, shown.exit_code) << shown.err;
  std::string records = kOldRecords;
  std::replace(records.begin(), records.end(), '#', '\n');
  // Each '#'-separated record prints on its own line. An empty `err` shows that every old record
  // was still usable.
  EXPECT_EQ(records + "\n", shown.out);
  EXPECT_EQ("", shown.err);

  expectAnswers({{"match", "--block", path("old_user.dat").string()}}, kOldAnswers);
  // A top-level page only by a bare host rule.
  expectAnswers({{"match", "--block", path("old_user.dat").string()}},
                {{"http://ads.example.com/\t\tdocument", "block"},
                 {"http://www.x.com/\t\tdocument", "block"},
                 {"http://cdn.track.net/\thttp://site.com/\tdocument", "pass"},
                 {"http://ads.net/other\thttp://www.site.com/\tdocument", "pass"},
                 {"http://x.org/ad-1.png\t\tdocument", "pass"},
                 {"http://x.org/ad-1.png\t\tiframe", "block"}});
}

TEST_F(RulesToolTest, DefaultRuleBaseBlocksKnownAdsAndPassesOrdinaryRequests) {
  // The build converts the shipped lists into the base beside the program.
  const fs::path base = tool_.parent_path() / "urlbase_b.dat.enc";
  // The default base must exist beside the program for this test to run.
  ASSERT_TRUE(fs::exists(base)) << base;
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"https://securepubads.g.doubleclick.net/tag/js/gpt.js\thttps://news.example.org/", "block"},
      {"https://www.google-analytics.com/analytics.js\thttps://news.example.org/", "block"},
      {"https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js\thttps://a.org/", "block"},
      {"https://en.wikipedia.org/wiki/Main_Page\t", "pass"},
      {"https://news.example.org/static/app.js\thttps://news.example.org/", "pass"},
      {"https://fonts.gstatic.com/s/roboto/v18/font.woff2\thttps://news.example.org/", "pass"},
  };
  std::string input, expected;
  for (const Case& c : cases) {
    input += std::string(c.line) + "\n";
    expected += std::string(c.expected) + "\n";
  }
  ToolRun r = run({"match", "--block", base.string()}, input);
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ(expected, r.out);
  ToolRun shown = run({"decrypt", base.string()});
  EXPECT_EQ(0, shown.exit_code) << shown.err;
  // More than 50000 records shows that the shipped lists were converted in full.
  EXPECT_GT(countLines(shown.out), 50000u);
}

// urlHostAndPort keeps the host's case and port and drops the "user:password@" part. The host ends
// at '?' or '#'. Without a scheme, or with an empty host, it returns an empty string.
TEST(MatchInputTest, HostKeepsItsPortAndDropsUserInformation) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://a.com/x", "a.com"},
      {"https://u:p@A.com:8443/?q", "A.com:8443"},
      {"http://a.com?x=http://b.com/", "a.com"},
      {"http://a.com#f", "a.com"},
      {"a.com/x", ""},
      {"http:///x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.host, urlHostAndPort(c.url));
  }
}

}  // namespace
}  // namespace veltrisko
