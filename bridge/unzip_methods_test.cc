/*
 * Exercises my_unZipToFolder through its method table with archives built by a Python helper,
 * whose item, extra-field and patch options shape names, attributes, timestamps and declared
 * sizes. The fixture registers with default deps; two tests register their own table to set a size
 * cap or a path expansion. Checks cover argument validation, the folder named after the archive,
 * re-runs that keep existing files, failing and oversized archives, and item or archive names that
 * would leave the target folder.
 */
#include "bridge/unzip_methods.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "bridge/zip/zip_test_util.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace veltrisko::bridge {
namespace {

using zip::testing::writeZipWithPython;
namespace fs = std::filesystem;

class UnzipMethodsTest : public ::testing::Test {
 protected:
  // A fixed time zone, so the modification time taken from an item's timestamp and compared by
  // st_mtim does not depend on the zone of the machine running the test.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    registerUnzipMethods(table_);
  }

  BridgeResult call(const CallArgs& args) {
    BridgeResult result;
    table_.at(dispidOf(u"my_unZipToFolder"))(args, result);
    return result;
  }

  // Every call that passes argument checks must answer with text ("true" or "false").
  std::u16string unzip(const std::string& archive, const std::string& folder) {
    BridgeResult result = call({utf8ToUtf16(archive), utf8ToUtf16(folder)});
    EXPECT_EQ(BridgeResult::Kind::kText, result.kind);
    return result.text;
  }

  MethodTable table_;
  TempDir dir_;
};

TEST_F(UnzipMethodsTest, ArgumentsMustBeExactlyTwoStrings) {
  std::string zip = dir_.file("a.zip");
  ASSERT_TRUE(writeZipWithPython(zip, "z.writestr(item('a.txt'), b'a')\n"));
  std::u16string archive = utf8ToUtf16(zip);
  std::u16string folder = utf8ToUtf16(dir_.str());
  // Wrong counts, non-string types, null and undefined; each must answer kBadParams.
  const std::vector<CallArgs> kBad = {
      {},
      {archive},
      {archive, folder, folder},
      {archive, Variant(int32_t{5})},
      {archive, Variant(2.5)},
      {Variant(Variant::Value(Null{})), folder},
      {archive, Variant(Variant::Value(Undefined{}))},
      {archive, Variant(true)},
  };
  for (size_t i = 0; i < kBad.size(); ++i) {
    SCOPED_TRACE(i);
    BridgeResult result = call(kBad[i]);
    EXPECT_EQ(BridgeResult::Kind::kText, result.kind);
    EXPECT_EQ(kBadParams, result.text);
  }
  // None of the refused calls may have created the archive's folder "a".
  EXPECT_FALSE(fs::exists(dir_.file("a"))) << "a refused call unpacked something";
  EXPECT_EQ(u"true", call({archive, folder}).text);
  EXPECT_EQ("a", readTestFile(dir_.file("a/a.txt")));
}

TEST_F(UnzipMethodsTest, UnpacksIntoFolderNamedAfterArchive) {
  // The folder name drops only the last extension, so "pack.v2.zip" unpacks into "pack.v2".
  std::string zip = dir_.file("pack.v2.zip");
  ASSERT_TRUE(writeZipWithPython(zip, R"PY(
z.writestr(item('top.txt', method=zipfile.ZIP_STORED), b'top')
z.writestr(item('docs/', attr=(0o40755 << 16) | 0x10), b'')
z.writestr(item('docs/deep/', attr=(0o40755 << 16) | 0x10), b'')
z.writestr(item('docs/deep/readme.txt', extra=ut(1, 1600000000)), b'read me ' * 500)
z.writestr(item('docs/locked.txt', attr=0o444 << 16), b'locked')
z.writestr(item('win\\', attr=0x10), b'')
z.writestr(item('win\\file.txt', attr=0x20 | (0o644 << 16)), b'from windows')
)PY"));
  std::string out = dir_.file("out");
  fs::create_directory(out);
  EXPECT_EQ(u"true", unzip(zip, out));

  std::string t = out + "/pack.v2/";
  EXPECT_EQ("top", readTestFile(t + "top.txt"));
  std::string readme = readTestFile(t + "docs/deep/readme.txt");
  // The item holds 'read me ' (8 bytes) repeated 500 times, 4000 bytes.
  EXPECT_EQ(4000u, readme.size());
  EXPECT_EQ("from windows", readTestFile(t + "win/file.txt"));
  struct stat st {};
  ASSERT_EQ(0, ::stat((t + "docs/deep/readme.txt").c_str(), &st));
  // The timestamp from the item's extra field becomes the file's modification time.
  EXPECT_EQ(1600000000, st.st_mtim.tv_sec);
  EXPECT_NE(0u, st.st_mode & 0200);
  ASSERT_EQ(0, ::stat((t + "docs/locked.txt").c_str(), &st));
  // The item's 0o444 permission bits are kept, so the file has no write bit at all.
  EXPECT_EQ(0u, st.st_mode & 0222);

  // Again: "true", and what the first run left is not overwritten.
  writeTestFile(t + "top.txt", "changed by the user");
  EXPECT_EQ(u"true", unzip(zip, out));
  EXPECT_EQ("changed by the user", readTestFile(t + "top.txt"));
}

// No dot in the name gives an empty folder name, so the items land in the target folder itself.
TEST_F(UnzipMethodsTest, ArchiveWithoutExtensionUnpacksIntoTheFolderItself) {
  std::string zip = dir_.file("noext");
  ASSERT_TRUE(writeZipWithPython(zip, "z.writestr(item('f.txt'), b'f')\n"));
  std::string out = dir_.file("out");
  fs::create_directory(out);
  EXPECT_EQ(u"true", unzip(zip, out));
  EXPECT_EQ("f", readTestFile(out + "/f.txt"));
}

// The folder is the archive's name without its extension: "...zip" would
// name "..", the parent of the target folder, and is refused; "..zip" names
// "." and unpacks into the target folder itself.
TEST_F(UnzipMethodsTest, ArchiveNamesThatWouldLeaveTheTargetFolder) {
  const std::string target = dir_.file("t/in");
  fs::create_directories(target);
  const std::string dots = dir_.file("...zip");
  ASSERT_TRUE(writeZipWithPython(dots, "z.writestr(item('escaped.txt'), b'x')\n"));
  EXPECT_EQ(u"false", unzip(dots, target));
  EXPECT_FALSE(fs::exists(dir_.file("t/escaped.txt")));
  EXPECT_FALSE(fs::exists(target + "/escaped.txt"));

  const std::string two_dots = dir_.file("..zip");
  ASSERT_TRUE(writeZipWithPython(two_dots, "z.writestr(item('here.txt'), b'h')\n"));
  EXPECT_EQ(u"true", unzip(two_dots, target));
  EXPECT_EQ("h", readTestFile(target + "/here.txt"));
}

TEST_F(UnzipMethodsTest, FailuresAnswerFalse) {
  std::string zip = dir_.file("nested.zip");
  // "sub/" is never listed, so under an absolute target its file cannot be
  // placed; the item before it stays on disk.
  ASSERT_TRUE(writeZipWithPython(zip, R"PY(
z.writestr(item('first.txt'), b'1')
z.writestr(item('sub/inner.txt'), b'2')
)PY"));
  std::string bomb = dir_.file("bomb.zip");
  ASSERT_TRUE(writeZipWithPython(bomb, "z.writestr(item('zeros.bin'), bytes(5000000))\n",
                                 "patch('zeros.bin', uncompressed=100)\n"));
  writeTestFile(dir_.file("junk.zip"), "not a zip");

  // first.txt is written before the unlisted "sub/" folder makes inner.txt fail, and the failure
  // does not remove it.
  EXPECT_EQ(u"false", unzip(zip, dir_.str()));
  EXPECT_EQ("1", readTestFile(dir_.file("nested/first.txt")));
  EXPECT_FALSE(fs::exists(dir_.file("nested/sub")));

  // The declared size is patched to 100 while the data is 5,000,000 bytes; extraction fails and
  // the file on disk holds at most 100 bytes.
  EXPECT_EQ(u"false", unzip(bomb, dir_.str()));
  EXPECT_LE(fs::file_size(dir_.file("bomb/zeros.bin")), 100u);
  EXPECT_EQ(u"false", unzip(dir_.file("junk.zip"), dir_.str()));
  EXPECT_EQ(u"false", unzip(dir_.file("missing.zip"), dir_.str()));
  // The target's own folder is created one level only.
  EXPECT_EQ(u"false", unzip(zip, dir_.file("no/such/folder")));
  EXPECT_FALSE(fs::exists(dir_.file("no")));
}

// With the cap at 1000, a 5000-byte item is refused and no file is written for it.
TEST_F(UnzipMethodsTest, BombBeyondTheSizeCapIsNotWritten) {
  MethodTable capped;
  UnzipMethodDeps deps;
  deps.max_item_size = 1000;
  registerUnzipMethods(capped, deps);
  std::string zip = dir_.file("big.zip");
  ASSERT_TRUE(writeZipWithPython(zip, "z.writestr(item('zeros.bin'), bytes(5000))\n"));
  BridgeResult result;
  capped.at(dispidOf(u"my_unZipToFolder"))({utf8ToUtf16(zip), utf8ToUtf16(dir_.str())}, result);
  EXPECT_EQ(u"false", result.text);
  EXPECT_FALSE(fs::exists(dir_.file("big/zeros.bin")));
}

struct HostileCase {
  const char* name;
  const char* escaped_to;  // where the item would land, relative to dir_
};

// Each hostile name sits between a good item and a later one: the good item is written, the
// refusal answers "false" and ends the unpacking, so the later item is absent and nothing lands
// where the hostile name points.
TEST_F(UnzipMethodsTest, ItemsLeavingTheTargetFolderAreRefused) {
  // The archive unpacks into dir_/t/h/; escaped files would land in dir_/ or
  // dir_/t/.
  std::string abs_target = dir_.file("abs_evil.txt");
  const HostileCase kCases[] = {
      {"../evil1.txt", "t/evil1.txt"},
      {"../../evil2.txt", "evil2.txt"},
      {"ok/../../evil3.txt", "t/evil3.txt"},
      {"..\\evil4.txt", "t/evil4.txt"},
      {"ok\\..\\..\\..\\evil5.txt", "evil5.txt"},
      {abs_target.c_str(), "abs_evil.txt"},
      {"C:\\evil6.txt", "t/h/C:/evil6.txt"},
      {"c:evil7.txt", "t/h/c:evil7.txt"},
      {"\\evil8.txt", "t/h/evil8.txt"},
      {"..", "t/h/.."},
  };
  fs::create_directories(dir_.file("t"));
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string zip = dir_.file("h.zip");
    // Clears the previous case's output so each case starts with no "t/h" folder.
    fs::remove_all(dir_.file("t/h"));
    std::string body =
        "z.writestr(item('good.txt'), b'good')\n"
        "z.writestr(item(" +
        std::string("r'") + c.name +
        "'), b'evil')\n"
        "z.writestr(item('after.txt'), b'after')\n";
    ASSERT_TRUE(writeZipWithPython(zip, body));
    EXPECT_EQ(u"false", unzip(zip, dir_.file("t")));
    EXPECT_EQ("good", readTestFile(dir_.file("t/h/good.txt")));
    EXPECT_FALSE(fs::exists(dir_.file("t/h/after.txt"))) << "unpacking goes on after a refusal";
    // "t/h/.." resolves to "t", which exists, so that case skips the existence check.
    if (std::string(c.escaped_to) != "t/h/..") {
      EXPECT_FALSE(fs::exists(dir_.file(c.escaped_to)));
    }
  }
}

// Names that only look odd pass the check: ".." inside a longer component is no "..", "./"
// resolves inside the folder, and a colon after the second character is no drive prefix.
TEST_F(UnzipMethodsTest, OddButHarmlessNamesAreUnpacked) {
  std::string zip = dir_.file("odd.zip");
  ASSERT_TRUE(writeZipWithPython(zip, R"PY(
z.writestr(item('a..b.txt'), b'1')
z.writestr(item('..hidden'), b'2')
z.writestr(item('./dot.txt'), b'3')
z.writestr(item('ab:c.txt'), b'4')
)PY"));
  EXPECT_EQ(u"true", unzip(zip, dir_.str()));
  EXPECT_EQ("1", readTestFile(dir_.file("odd/a..b.txt")));
  EXPECT_EQ("2", readTestFile(dir_.file("odd/..hidden")));
  EXPECT_EQ("3", readTestFile(dir_.file("odd/dot.txt")));
  EXPECT_EQ("4", readTestFile(dir_.file("odd/ab:c.txt")));
}

// The expansion runs once, on the target folder only; the archive path "%HOME%/e.zip" stays
// unexpanded, names no file and answers "false".
TEST_F(UnzipMethodsTest, TargetFolderIsExpandedButArchivePathIsNot) {
  std::vector<std::u16string> expanded;
  MethodTable table;
  std::u16string home = utf8ToUtf16(dir_.str());
  UnzipMethodDeps deps;
  deps.expand_user_path = [&](std::u16string_view path) {
    expanded.emplace_back(path);
    std::u16string out(path);
    if (out.starts_with(u"%HOME%")) out.replace(0, 6, home);
    return out;
  };
  registerUnzipMethods(table, deps);
  std::string zip = dir_.file("e.zip");
  ASSERT_TRUE(writeZipWithPython(zip, "z.writestr(item('e.txt'), b'e')\n"));
  fs::create_directory(dir_.file("out"));
  BridgeResult result;
  table.at(dispidOf(u"my_unZipToFolder"))({utf8ToUtf16(zip), u"%HOME%/out"}, result);
  EXPECT_EQ(u"true", result.text);
  EXPECT_EQ("e", readTestFile(dir_.file("out/e/e.txt")));
  EXPECT_EQ(std::vector<std::u16string>{u"%HOME%/out"}, expanded);

  table.at(dispidOf(u"my_unZipToFolder"))({u"%HOME%/e.zip", u"%HOME%/out"}, result);
  EXPECT_EQ(u"false", result.text);
}

}  // namespace
}  // namespace veltrisko::bridge
