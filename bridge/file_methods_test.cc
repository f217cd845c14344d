/*
 * Tests the file methods through the same method table the page uses. A fixture registers them
 * with fake console-user, command-line and dialog dependencies and calls each handler by its
 * dispid. Files are made under a scoped test environment root. The call helper reports "<no
 * result>" when a handler sets no text, so a missing result can be told apart from an empty one. A
 * few tests call parseDialogFilter and systemUserPathDeps directly.
 */
#include "bridge/file_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/base64.h"
#include "base/text.h"
#include "bridge/dispatch.h"
#include "platform/console_user.h"
#include "platform/paths.h"
#include "testing/scoped_test_env.h"
#include "testing/temp_dir.h"

namespace veltrisko::bridge {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// Returned by call whenever the handler left a result that is not text, including none at all.
const std::u16string kNoResult = u"<no result>";

class FileMethodsTest : public ::testing::Test {
 protected:
  FileMethodsTest() {
    FileDeps deps;
    deps.user_paths = {
        [this] { return console_sid_; },
        [this](const std::string& sid) -> std::optional<UserFolders> {
          // Only the SID S-1-22-1-1000 is known, and clearing app_data_ makes that user's folders
          // unavailable too.
          if (sid != "S-1-22-1-1000" || !app_data_) return std::nullopt;
          // These four folders are the ones the folder-name test expects for USERPROFILE, APPDATA,
          // LOCALAPPDATA and TEMP, in that order.
          return UserFolders{alice_home_, *app_data_, alice_home_ + "/.local/share", "/tmp"};
        }};
    deps.command_line = [] { return std::u16string(u"is_autoruned"); };
    // Records every request and answers whatever dialog_answer_ holds at the time, so a test can
    // check the parsed filter and act out a cancel by resetting it.
    deps.save_file_dialog = [this](const FileDialogRequest& r) {
      dialog_requests_.push_back(r);
      return dialog_answer_;
    };
    registerFileMethods(table_, std::move(deps));
  }

  // Each call runs the handler on a fresh result, so nothing carries over from one call to the
  // next.
  std::u16string call(int dispid, CallArgs args) {
    BridgeResult r;
    table_.at(dispid)(args, r);
    return r.kind == BridgeResult::Kind::kText ? r.text : kNoResult;
  }
  std::u16string p(const std::string& name) const { return utf8ToUtf16(path(name)); }
  // All test files live under the environment root; p gives the same path as UTF-16 for the page's
  // arguments.
  std::string path(const std::string& name) const { return env_.root() + "/" + name; }

  ScopedTestEnv env_;
  MethodTable table_;
  // By default a known user is at the console with a configuration folder under /home/alice, so
  // profile paths are rewritten unless a test changes these.
  std::string console_sid_ = "S-1-22-1-1000";
  std::optional<std::string> app_data_ = "/home/alice/.config";
  std::string alice_home_ = "/home/alice";
  std::vector<FileDialogRequest> dialog_requests_;
  std::optional<std::u16string> dialog_answer_;
};

// The texts include an empty one, CR/LF line ends and a character outside the BMP, which is a
// surrogate pair in UTF-16 and four bytes on disk.
TEST_F(FileMethodsTest, WrittenTextReadsBackAndFilesAreUtf8WithoutBom) {
  const std::u16string texts[] = {u"", u"abc", u"line1\r\nline2\n",
                                  u"h\u00e9llo \u20ac \U0001D11E"};
  for (const std::u16string& t : texts) {
    SCOPED_TRACE(utf16ToUtf8(t));
    ASSERT_EQ(u"true", call(dispidOf(u"my_writeFile"), {p("t.txt"), t}));
    // The file holds exactly the UTF-8 bytes, with no byte-order mark and no change to line ends.
    EXPECT_EQ(utf16ToUtf8(t), readTestFile(path("t.txt")));
    EXPECT_EQ(t, call(dispidOf(u"my_readFile"), {p("t.txt")}));
  }
  // Text after U+0000 is not written.
  ASSERT_EQ(u"true", call(dispidOf(u"my_writeFile"), {p("nul.txt"), std::u16string(u"ab\0cd", 5)}));
  EXPECT_EQ("ab", readTestFile(path("nul.txt")));

  struct ReadCase {
    const char* what;
    std::string bytes;
    std::u16string text;
  };
  // Reading keeps a leading byte-order mark as U+FEFF, turns an ill-formed byte into U+FFFD and
  // stops at the first zero byte.
  const ReadCase reads[] = {
      {"byte-order mark kept", "\xEF\xBB\xBFhi", u"\uFEFFhi"},
      {"ill-formed byte",
       "a\xFF"
       "b",
       u"a\uFFFDb"},
      {"zero byte ends the text", std::string("ab\0cd", 5), u"ab"},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.what);
    writeTestFile(path("r.txt"), c.bytes);
    EXPECT_EQ(c.text, call(dispidOf(u"my_readFile"), {p("r.txt")}));
  }
  // A missing file and a folder both read as an empty text.
  EXPECT_EQ(u"", call(dispidOf(u"my_readFile"), {p("missing.txt")}));
  fs::create_directories(path("folder"));
  EXPECT_EQ(u"", call(dispidOf(u"my_readFile"), {p("folder")}));
  // Writing into a missing folder, or onto a folder, answers the error text rather than false.
  EXPECT_EQ(u"i/o error", call(dispidOf(u"my_writeFile"), {p("no/such/folder.txt"), u"x"}));
  EXPECT_EQ(u"i/o error", call(dispidOf(u"my_writeFile"), {p("folder"), u"x"}));
}

// Each handler needs exactly its count of string arguments; copy is the only one that takes either
// two or three.
TEST_F(FileMethodsTest, ArgumentsMustBeExactlyTheStringsAsked) {
  EXPECT_EQ(u"bad params", call(dispidOf(u"my_readFile"), {p("a"), p("b")}));
  EXPECT_EQ(u"bad params", call(dispidOf(u"my_isFileExist"), {int32_t{5}}));
  EXPECT_EQ(u"bad params", call(dispidOf(u"my_writeFile"), {p("w.txt")}));
  EXPECT_EQ(u"bad params", call(dispidOf(u"my_copyFile"), {p("a")}));
  EXPECT_EQ(u"bad params", call(dispidOf(u"my_copyFile"), {p("a"), p("b"), u"true", u"x"}));
  EXPECT_EQ(u"bad params", call(dispidOf(u"my_folderDialog"), {u"a", u"b"}));
  // The rejected write created nothing.
  EXPECT_FALSE(fs::exists(path("w.txt")));
  // Methods without arguments look at none.
  EXPECT_EQ(u"1.5", call(dispidOf(u"my_apiVersion"), {int32_t{5}, Variant()}));
  EXPECT_EQ(u"is_autoruned", call(dispidOf(u"my_getCMDLine"), {}));
}

TEST_F(FileMethodsTest, ExpandUserPathMovesProfilePathsToTheConsoleUser) {
  // VT_TEST_HOME points at another user's profile, so the variable expansion and the profile
  // rewrite are tested together.
  env_.set("VT_TEST_HOME", "/home/admin");
  struct Case {
    std::string in;
    std::string out;
    std::string sid = "S-1-22-1-1000";
    std::optional<std::string> app_data = "/home/alice/.config";
  };
  // Each case runs with its own console SID and configuration folder. The last four show that the
  // rewrite needs both a console user and a folder containing "/.config", and that the profile
  // folder is whatever precedes that marker.
  const Case cases[] = {
      {"/home/admin/.config/veltrisko/a.txt", "/home/alice/.config/veltrisko/a.txt"},
      {"%VT_TEST_HOME%/Desktop/x", "/home/alice/Desktop/x"},
      {"/home/admin", "/home/alice"},
      {"/opt/veltrisko/x", "/opt/veltrisko/x"},
      {"%VT_UNSET_NAME%/x", "%VT_UNSET_NAME%/x"},
      {"100% sure %", "100% sure %"},
      {"a%%b", "a%%b"},
      {"/home/admin/x", "/home/admin/x", ""},                         // nobody at the console
      {"/home/admin/x", "/home/admin/x", "S-1-22-1-1000", "/srv/a"},  // no "/.config"
      {"/home/admin/x", "/home/admin/x", "S-1-22-1-1000", std::nullopt},
      {"/home/admin/x", "/var/lib/alice/x", "S-1-22-1-1000", "/var/lib/alice/.config"},
  };
  // An unset name, a lone percent sign and a doubled one are all left as written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    console_sid_ = c.sid;
    app_data_ = c.app_data;
    EXPECT_EQ(utf8ToUtf16(c.out), call(dispidOf(u"my_expandPath"), {utf8ToUtf16(c.in)}));
  }
  // The file methods work on the expanded path.
  env_.set("VT_TEST_ROOT", env_.root());
  // The writing handler expands the %NAME% form too, not only my_expandPath.
  ASSERT_EQ(u"true", call(dispidOf(u"my_writeFile"), {u"%VT_TEST_ROOT%/e.txt", u"x"}));
  EXPECT_EQ("x", readTestFile(path("e.txt")));
}

// The folder names of the page's platform stand for the folders of the user
// the path is for when the environment leaves them unset: the console user's
// when known (and the path then lies in their profile), else the running
// user's.
TEST_F(FileMethodsTest, FolderNamesMapToTheUsersFolders) {
  // With these names unset, the expansion falls back to its own mapping to the user's folders;
  // TMPDIR is set so that the running user's temporary folder has a known value.
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "TEMP"})
    env_.set(name, nullptr);
  env_.set("TMPDIR", "/var/tmp");
  struct Case {
    std::string in;
    std::string sid;
    std::string out;
  };
  // The running user's folders are expected under the test root, in config, data and home.
  const std::string mine = env_.root();
  // The first four cases expect Alice's folders from the fake lookup; the last four, with nobody
  // at the console, expect the running user's.
  const Case cases[] = {
      {"%APPDATA%/Veltrisko/a.db", "S-1-22-1-1000", "/home/alice/.config/Veltrisko/a.db"},
      {"%LOCALAPPDATA%/x", "S-1-22-1-1000", "/home/alice/.local/share/x"},
      {"%USERPROFILE%/Desktop", "S-1-22-1-1000", "/home/alice/Desktop"},
      {"%TEMP%/cf5.tmp", "S-1-22-1-1000", "/tmp/cf5.tmp"},
      {"%APPDATA%/Veltrisko/a.db", "", mine + "/config/Veltrisko/a.db"},
      {"%LOCALAPPDATA%/x", "", mine + "/data/x"},
      {"%USERPROFILE%/Desktop", "", mine + "/home/Desktop"},
      {"%TEMP%/cf5.tmp", "", "/var/tmp/cf5.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " for " + (c.sid.empty() ? "nobody at the console" : c.sid));
    console_sid_ = c.sid;
    EXPECT_EQ(utf8ToUtf16(c.out), call(dispidOf(u"my_expandPath"), {utf8ToUtf16(c.in)}));
  }
}

TEST(SystemUserPathDepsTest, FoldersOfAUserFromThePasswordDatabase) {
  UserPathDeps deps = systemUserPathDeps();
  // Builds a SID from the real uid in the S-1-22-1- form, which the lookup turns back into that
  // uid.
  std::optional<UserFolders> mine = deps.user_folders("S-1-22-1-" + std::to_string(getuid()));
  ASSERT_TRUE(mine);
  EXPECT_THAT(mine->config_home, ::testing::EndsWith("/.config"));
  // An empty SID, one without a number, a different prefix, a non-numeric tail and a number too
  // large for a uid all yield nothing.
  for (const char* bad : {"", "S-1-22-1-", "S-1-5-21-1", "S-1-22-1-12x", "S-1-22-1-99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(deps.user_folders(bad));
  }
}

TEST_F(FileMethodsTest, CopyReplacesOnlyWhenAllowed) {
  writeTestFile(path("src"), "new");
  struct Case {
    CallArgs extra;
    bool replaces;
  };
  // No third argument, or exactly "true", replaces; "false" and the differently cased "TRUE" keep
  // the old content and answer false.
  const Case cases[] = {{{}, true}, {{u"true"}, true}, {{u"false"}, false}, {{u"TRUE"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "two arguments" : utf16ToUtf8(c.extra[0].string()));
    writeTestFile(path("dst"), "old");
    CallArgs args{p("src"), p("dst")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(c.replaces ? u"true" : u"false", call(dispidOf(u"my_copyFile"), args));
    EXPECT_EQ(c.replaces ? "new" : "old", readTestFile(path("dst")));
  }
  // With no file to replace, "false" still lets the copy happen.
  EXPECT_EQ(u"true", call(dispidOf(u"my_copyFile"), {p("src"), p("fresh"), u"false"}));
  EXPECT_EQ("new", readTestFile(path("fresh")));
  // A missing source fails without creating the destination.
  EXPECT_EQ(u"false", call(dispidOf(u"my_copyFile"), {p("missing"), p("other")}));
  EXPECT_FALSE(fs::exists(path("other")));
}

TEST_F(FileMethodsTest, RenameTakesTheNewPathFirst) {
  writeTestFile(path("old"), "content");
  // With the arguments swapped the source is "new", which does not exist, so nothing moves.
  EXPECT_EQ(u"false", call(dispidOf(u"my_renameFile"), {p("old"), p("new")}));  // arguments swapped
  EXPECT_TRUE(fs::exists(path("old")));
  EXPECT_EQ(u"true", call(dispidOf(u"my_renameFile"), {p("new"), p("old")}));
  EXPECT_EQ("content", readTestFile(path("new")));
  EXPECT_FALSE(fs::exists(path("old")));
  writeTestFile(path("other"), "replacing");
  // An existing writable file at the new path is replaced.
  EXPECT_EQ(u"true", call(dispidOf(u"my_renameFile"), {p("new"), p("other")}));
  EXPECT_EQ("replacing", readTestFile(path("new")));
}

TEST_F(FileMethodsTest, ExistDeleteAndCreateFolder) {
  writeTestFile(path("file"), "x");
  EXPECT_EQ(u"true", call(dispidOf(u"my_createDirectory"), {p("dir")}));
  // Creating fails for an existing folder and when the parent is missing, so only one level is
  // made per call.
  EXPECT_EQ(u"false", call(dispidOf(u"my_createDirectory"), {p("dir")}));         // exists
  EXPECT_EQ(u"false", call(dispidOf(u"my_createDirectory"), {p("none/child")}));  // parent missing
  EXPECT_EQ(u"true", call(dispidOf(u"my_isFileExist"), {p("file")}));
  EXPECT_EQ(u"true", call(dispidOf(u"my_isFileExist"), {p("dir")}));
  EXPECT_EQ(u"false", call(dispidOf(u"my_isFileExist"), {p("none")}));
  // Deleting a folder answers false and leaves the folder in place.
  EXPECT_EQ(u"false", call(dispidOf(u"my_deleteFile"), {p("dir")}));  // files only
  EXPECT_TRUE(fs::is_directory(path("dir")));
  EXPECT_EQ(u"true", call(dispidOf(u"my_deleteFile"), {p("file")}));
  // A second delete of the same file answers false.
  EXPECT_EQ(u"false", call(dispidOf(u"my_deleteFile"), {p("file")}));
}

// A file without any write bit is read-only for the page: it is neither
// replaced nor deleted, whoever runs the program (root included).
TEST_F(FileMethodsTest, ReadOnlyFilesAreNeitherReplacedNorDeleted) {
  writeTestFile(path("source"), "source");
  struct Case {
    const char* what;
    CallArgs args;
    int dispid;
    std::u16string answer;
  };
  // Each way of changing a file is tried on the read-only file, and the Base64 write sets no
  // result when it fails. In "rename over" the read-only file is the new path and source is the
  // file being moved.
  const Case cases[] = {
      {"write", {p("ro"), u"new"}, dispidOf(u"my_writeFile"), u"i/o error"},
      {"copy", {p("source"), p("ro")}, dispidOf(u"my_copyFile"), u"false"},
      {"copy allowed to replace",
       {p("source"), p("ro"), u"true"},
       dispidOf(u"my_copyFile"),
       u"false"},
      {"Base64", {u"bmV3", p("ro")}, dispidOf(u"my_base64ToFile"), kNoResult},
      {"delete", {p("ro")}, dispidOf(u"my_deleteFile"), u"false"},
      {"rename over", {p("ro"), p("source")}, dispidOf(u"my_renameFile"), u"false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first so each case starts from a fresh file instead of the 0444 one the previous
    // case left.
    fs::remove(path("ro"));
    writeTestFile(path("ro"), "kept");
    // 0444 clears every write bit but keeps the file readable for the checks that follow.
    ASSERT_EQ(0, chmod(path("ro").c_str(), 0444));
    EXPECT_EQ(c.answer, call(c.dispid, c.args));
    EXPECT_EQ("kept", readTestFile(path("ro")));
    EXPECT_EQ(u"kept", call(dispidOf(u"my_readFile"), {p("ro")}));
    EXPECT_EQ("source", readTestFile(path("source")));
  }
  // A read-only file may still be moved away, and its copy made elsewhere.
  EXPECT_EQ(u"true", call(dispidOf(u"my_copyFile"), {p("ro"), p("copy")}));
  EXPECT_EQ(u"true", call(dispidOf(u"my_renameFile"), {p("moved"), p("ro")}));
  EXPECT_EQ("kept", readTestFile(path("moved")));
}

// Every name the file system takes (up to 255 bytes) can be written.
TEST_F(FileMethodsTest, LongestNamesCanBeWritten) {
  // Lengths around the 255-byte limit; each name is written, rewritten, written from Base64 and
  // copied to a name of the same length.
  for (size_t length : {240u, 244u, 245u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'x');
    ASSERT_EQ(u"true", call(dispidOf(u"my_writeFile"), {p(name), u"text"}));
    EXPECT_EQ(u"true", call(dispidOf(u"my_writeFile"), {p(name), u"again"}));
    EXPECT_EQ(u"true", call(dispidOf(u"my_base64ToFile"), {u"YWJj", p(name)}));
    EXPECT_EQ(u"true", call(dispidOf(u"my_copyFile"), {p(name), p(std::string(length, 'y'))}));
    EXPECT_EQ("abc", readTestFile(path(std::string(length, 'y'))));
  }
}

// Only regular files are read, and only up to a size the page can hold: a
// device that never ends or a FIFO without a writer would hold the window.
TEST_F(FileMethodsTest, ReadsRefuseWhatIsNotARegularFileOfSensibleSize) {
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  { std::ofstream big(path("huge")); }
  // One byte over 64 MiB, since 64 << 20 is 67,108,864.
  fs::resize_file(path("huge"), (std::uintmax_t{64} << 20) + 1);  // sparse
  for (const std::string& file : {std::string("/dev/zero"), path("fifo"), path("huge")}) {
    SCOPED_TRACE(file);
    const std::u16string f = utf8ToUtf16(file);
    // Each reading handler refuses in its own way: an empty text, no Base64 result, or the
    // fallback for the inner string.
    EXPECT_EQ(u"", call(dispidOf(u"my_readFile"), {f}));
    EXPECT_EQ(kNoResult, call(dispidOf(u"my_fileToBase64"), {f}));
    EXPECT_EQ(u"fallback", call(dispidOf(u"my_getInnerString"), {f, u"fallback"}));
  }
  // Copying from the device or the FIFO fails, and no destination is created.
  for (const std::string& file : {std::string("/dev/zero"), path("fifo")}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(u"false", call(dispidOf(u"my_copyFile"), {utf8ToUtf16(file), p("copy")}));
  }
  EXPECT_FALSE(fs::exists(path("copy")));
}

TEST_F(FileMethodsTest, Base64OfTextAndBack) {
  struct Case {
    std::u16string text, b64;
  };
  // Encoding pads to whole groups of four and stops at U+0000, so "ab\0c" encodes the same as
  // "ab".
  const Case cases[] = {{u"", u""},           {u"a", u"YQ=="},
                        {u"ab", u"YWI="},     {u"abc", u"YWJj"},
                        {u"\u00e9", u"w6k="}, {std::u16string(u"ab\0c", 4), u"YWI="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16ToUtf8(c.b64));
    EXPECT_EQ(c.b64, call(dispidOf(u"my_stringToBase64"), {c.text}));
  }
  struct Decode {
    std::u16string b64, text;
  };
  // Decoding skips spaces, line breaks, non-Base64 characters and stray '=' signs. It accepts
  // missing padding, drops a lone leftover character and stops at U+0000 in the input.
  const Decode decodes[] = {
      {u"YWJj", u"abc"},      {u"YW Jj", u"abc"},
      {u"YWJj==", u"abc"},    {u"", u""},
      {u"YQ", u"a"},          {u"Y", u""},
      {u"YWJjZA", u"abcd"},   {u"Y\r\nW\u20acJj", u"abc"},
      {u"=Y=W=J=j=", u"abc"}, {std::u16string(u"YWJj\0ZGVm", 9), u"abc"},  // stops at U+0000
      {u"YQBi", u"a"},  // decoded zero byte ends the text
  };
  for (const Decode& c : decodes) {
    SCOPED_TRACE(utf16ToUtf8(c.b64));
    EXPECT_EQ(c.text, call(dispidOf(u"my_base64ToString"), {c.b64}));
  }
}

TEST_F(FileMethodsTest, Base64OfFilesKeepsEveryByte) {
  // A fixed seed keeps the random bytes the same on every run; the lengths cover every remainder
  // modulo three and the 255/256 boundary.
  std::mt19937 rng(7);
  for (size_t len : {0u, 1u, 2u, 3u, 4u, 255u, 256u, 1000u}) {
    SCOPED_TRACE(len);
    std::string bytes;
    for (size_t i = 0; i < len; ++i) bytes.push_back(static_cast<char>(rng() & 0xFF));
    writeTestFile(path("in.bin"), bytes);
    std::u16string b64 = call(dispidOf(u"my_fileToBase64"), {p("in.bin")});
    EXPECT_EQ(utf8ToUtf16(base64Encode(bytes)), b64);
    // The encoding has no line breaks, however long the input.
    EXPECT_EQ(std::u16string::npos, b64.find_first_of(u"\r\n"));
    ASSERT_EQ(u"true", call(dispidOf(u"my_base64ToFile"), {b64, p("out.bin")}));
    EXPECT_EQ(bytes, readTestFile(path("out.bin")));
  }
  EXPECT_EQ(kNoResult, call(dispidOf(u"my_fileToBase64"), {p("missing.bin")}));
  EXPECT_EQ(kNoResult, call(dispidOf(u"my_base64ToFile"), {u"YWJj", p("no/folder/x.bin")}));
  // Empty Base64 still creates an empty file and answers true.
  ASSERT_EQ(u"true", call(dispidOf(u"my_base64ToFile"), {u"", p("empty.bin")}));
  EXPECT_TRUE(fs::exists(path("empty.bin")));
  EXPECT_EQ(0u, fs::file_size(path("empty.bin")));
}

TEST_F(FileMethodsTest, InnerStringIsTheLastMarkedTextNearTheEnd) {
  // Forty filler bytes put every marker past the first 11 bytes, which are never searched.
  const std::string filler(40, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string want;
  };
  // With 6,000 trailing bytes the search stops at position 51, just past the closing '=' at 50.
  // With 5,980 trailing bytes the '{' at 41 is the 5,990th position looked at, so the pair is
  // found.
  const Case cases[] = {
      {"one pair", filler + "={\"k\":\"v\"}=", u"{\"k\":\"v\"}"},
      {"pair then bytes", filler + "={\"k\":\"v\"}=tail", u"{\"k\":\"v\"}"},
      {"nearest the end wins", filler + "={\"a\":\"1\"}= mid ={\"b\":\"2\"}=", u"{\"b\":\"2\"}"},
      {"no markers", filler + "{\"k\":\"v\"}", u"fallback"},
      {"only an opening marker", filler + "={\"k\":\"v\"}", u"fallback"},
      {"within the first 11 bytes", "={\"k\":\"v\"}=", u"fallback"},
      {"more than 6000 from the end", filler + "={\"k\":\"v\"}=" + std::string(6000, 'y'),
       u"fallback"},
      {"just inside 6000", filler + "={\"k\":\"v\"}=" + std::string(5980, 'y'), u"{\"k\":\"v\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeTestFile(path("inner.bin"), c.bytes);
    EXPECT_EQ(c.want, call(dispidOf(u"my_getInnerString"), {p("inner.bin"), u"fallback"}));
  }
  EXPECT_EQ(u"fallback", call(dispidOf(u"my_getInnerString"), {p("missing.bin"), u"fallback"}));
}

TEST_F(FileMethodsTest, WhereTheProgramLives) {
  Result<std::string> exe = executablePath();
  ASSERT_TRUE(exe);
  // The module name is the full executable path the platform reports.
  EXPECT_EQ(utf8ToUtf16(*exe), call(dispidOf(u"my_getModuleFileName"), {}));
  EXPECT_EQ(utf8ToUtf16(fs::path(*exe).parent_path().string()),
            call(dispidOf(u"my_getFilePath"), {}));
}

TEST_F(FileMethodsTest, SaveDialogGetsTheFilterPairsAndCancelGivesNoResult) {
  dialog_answer_ = u"/home/alice/list.txt";
  // The filter is written with literal backslash-zero pairs, as the page sends it.
  EXPECT_EQ(u"/home/alice/list.txt", call(dispidOf(u"my_folderDialog"),
                                          {u"list.txt", u"txt", u"Text\\0*.txt\\0All\\0*.*\\0"}));
  ASSERT_EQ(1u, dialog_requests_.size());
  EXPECT_EQ(u"list.txt", dialog_requests_[0].file_name);
  EXPECT_EQ(u"txt", dialog_requests_[0].default_extension);
  EXPECT_THAT(dialog_requests_[0].filters,
              ElementsAre(Pair(u"Text", u"*.txt"), Pair(u"All", u"*.*")));
  dialog_answer_.reset();
  // A cancelled dialog leaves the result unset.
  EXPECT_EQ(kNoResult, call(dispidOf(u"my_folderDialog"), {u"a", u"b", u"c"}));

  // An empty description ends the list, an unknown escape is kept as text, and an empty filter
  // gives no pairs.
  EXPECT_THAT(parseDialogFilter(u"A\\0a\\0\\0B\\0b\\0"), ElementsAre(Pair(u"A", u"a")));
  EXPECT_THAT(parseDialogFilter(u"A\\0a\\1\\"), ElementsAre(Pair(u"A", u"a\\1\\")));
  EXPECT_THAT(parseDialogFilter(u""), ElementsAre());

  MethodTable bare;
  // Registered with empty dependencies, the dialog handler has no callback and sets nothing.
  registerFileMethods(bare, {});
  BridgeResult r;
  bare.at(dispidOf(u"my_folderDialog"))({u"a", u"b", u"c"}, r);
  EXPECT_EQ(BridgeResult::Kind::kEmpty, r.kind);
}

}  // namespace
}  // namespace veltrisko::bridge
