/*
 * Exercises ZipArchiveReader and its free helpers against real archives that python3's zipfile
 * module writes on the fly, plus one archive made by the zip command. Each fixture test opens an
 * archive through openOrDie, reads names, sizes, times and attributes with itemInfo, and writes
 * items to disk with extract, then checks contents, timestamps and permissions with stat. Damaged
 * archives are built either by patching header fields or by overwriting and cutting bytes at
 * random. The tests expect those archives to be refused, or extracted with bounded output, rather
 * than to crash the reader. SetUp pins TZ to UTC because the DOS date and time fields are
 * converted as local time.
 */
#include "bridge/zip/zip_archive_reader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridge/zip/zip_test_util.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace veltrisko::zip {
namespace {

using testing::writeZipWithPython;

// 2020-01-02 03:04:06 UTC, the date_time the test archives use by default.
constexpr int64_t kDefaultDosTimeUtc = 1577934246;

// Fixture that gives each test a fresh temporary directory and a UTC clock; a test that changes TZ
// is undone when SetUp runs again for the next test.
class ZipArchiveReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MS-DOS times are local times; a fixed zone keeps the tests exact.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // Opens the archive and records a non-fatal failure with the status text when opening fails,
  // returning null so callers can ASSERT on the pointer and stop the test.
  std::unique_ptr<ZipArchiveReader> openOrDie(const std::string& path,
                                              ZipArchiveReader::Options options = {}) {
    auto reader = ZipArchiveReader::open(path, options);
    EXPECT_TRUE(reader.isOk()) << reader.status().toString();
    return reader.isOk() ? std::move(reader).value() : nullptr;
  }

  TempDir dir_;
};

struct AttributeCase {
  uint32_t external;
  uint32_t attributes;
};

// The table expects Windows-style attribute words: 0x01 read-only, 0x02 hidden, 0x04 system, 0x10
// folder and 0x20 archive, with 0x80 in every expected value. Read-only follows the Unix
// owner-write bit (0200 << 16, bit 23): 0644 has it, 0444 lacks it, and a word with no Unix mode
// counts as lacking it. A folder is recognised from the Unix type bits (040000 << 16, bit 30) or
// from the low 0x10 mark. The low DOS marks pass through, so 0x21 gives 0x80 | 0x20 | 0x01 = 0xA1.
TEST(ZipAttributesTest, FromExternalWord) {
  constexpr AttributeCase kCases[] = {
      {0644u << 16, 0x80},             // rw file made on a Unix system
      {0444u << 16, 0x81},             // owner may not write: read-only
      {0, 0x81},                       // no Unix mode at all: bit 23 clear
      {(040755u << 16) | 0x10, 0x90},  // folder, both marks
      {040755u << 16, 0x90},           // folder by bit 30 alone
      {0x10, 0x91},                    // folder by bit 4 alone, no write bit
      {(0644u << 16) | 0x21, 0xA1},    // archive + read-only marks
      {(0644u << 16) | 0x06, 0x86},    // hidden + system
  };
  for (const AttributeCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "external 0x" << c.external);
    EXPECT_EQ(c.attributes, zipAttributesFromExternal(c.external));
  }
}

TEST_F(ZipArchiveReaderTest, ListsAndExtractsStoredDeflatedAndLargeItems) {
  std::string zip = dir_.file("a.zip");
  // Five items: a stored file, a folder with both folder marks, a deflated file of 1500 bytes (a
  // 15-byte phrase times 100), a 300000-byte patterned file, and an empty file, all with the
  // default DOS date.
  ASSERT_TRUE(writeZipWithPython(zip, R"PY(
z.writestr(item('stored.txt', method=zipfile.ZIP_STORED), b'hello stored')
z.writestr(item('sub/', attr=(0o40755 << 16) | 0x10), b'')
z.writestr(item('sub/deflated.txt'), b'hello deflated ' * 100)
big = bytes((i * 7 + i // 256) % 251 for i in range(300000))
z.writestr(item('big.bin'), big)
z.writestr(item('empty.txt'), b'')
)PY"));
  auto reader = openOrDie(zip);
  ASSERT_TRUE(reader);

  // Index -1 asks for a summary rather than an item: its index holds the item count (5 here), and
  // its name, attributes and size stay empty or zero.
  Result<ZipItemInfo> count = reader->itemInfo(-1);
  ASSERT_TRUE(count.isOk());
  EXPECT_EQ(5, count->index);
  EXPECT_EQ("", count->name);
  EXPECT_EQ(0u, count->attributes);
  EXPECT_EQ(0, count->uncompressed_size);

  Result<ZipItemInfo> sub = reader->itemInfo(1);
  ASSERT_TRUE(sub.isOk());
  EXPECT_EQ("sub/", sub->name);
  EXPECT_TRUE(sub->isDirectory());
  Result<ZipItemInfo> deflated = reader->itemInfo(2);
  ASSERT_TRUE(deflated.isOk());
  EXPECT_EQ(1500, deflated->uncompressed_size);
  EXPECT_LT(deflated->compressed_size, deflated->uncompressed_size);
  // Item indexes run from 0 to count - 1; 5 is one past the end and -2 lies below the summary
  // index, so both calls fail.
  EXPECT_FALSE(reader->itemInfo(5).isOk());
  EXPECT_FALSE(reader->itemInfo(-2).isOk());

  ASSERT_TRUE(reader->extract(0, dir_.file("stored.txt")).isOk());
  EXPECT_EQ("hello stored", readTestFile(dir_.file("stored.txt")));
  ASSERT_TRUE(reader->extract(2, dir_.file("deflated.txt")).isOk());
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "hello deflated ";
  EXPECT_EQ(expected, readTestFile(dir_.file("deflated.txt")));
  ASSERT_TRUE(reader->extract(3, dir_.file("big.bin")).isOk());
  std::string big = readTestFile(dir_.file("big.bin"));
  ASSERT_EQ(300000u, big.size());
  // Samples the pattern at both ends and on each side of 16384; for example, i = 16384 must hold
  // (114688 + 64) % 251 = 45.
  for (size_t i : {size_t{0}, size_t{16383}, size_t{16384}, size_t{123457}, size_t{299999}})
    EXPECT_EQ(static_cast<char>((i * 7 + i / 256) % 251), big[i]) << i;
  // An empty item must still produce a regular zero-byte file rather than be skipped.
  ASSERT_TRUE(reader->extract(4, dir_.file("empty.txt")).isOk());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.file("empty.txt")));
  EXPECT_EQ(0u, std::filesystem::file_size(dir_.file("empty.txt")));

  // After close, every call fails, the summary query as well as extraction.
  reader->close();
  EXPECT_FALSE(reader->itemInfo(-1).isOk());
  EXPECT_FALSE(reader->extract(0, dir_.file("again.txt")).isOk());
}

TEST_F(ZipArchiveReaderTest, TimesFromDosFieldsAndExtendedTimestamps) {
  std::string zip = dir_.file("t.zip");
  // 1600000000 = 2020-09-13 12:26:40 UTC.
  ASSERT_TRUE(writeZipWithPython(zip, R"PY(
z.writestr(item('dos.txt'), b'x')
z.writestr(item('ut_all.txt', extra=ut(7, 1600000000, 1500000000, 1400000000)), b'x')
z.writestr(item('ut_mtime.txt', extra=ut(1, 1600000000)), b'x')
z.writestr(item('ut_short.txt', extra=ut(3, 1600000000)), b'x')
)PY"));
  auto reader = openOrDie(zip);
  ASSERT_TRUE(reader);

  struct TimeCase {
    int index;
    int64_t modification, access, creation;
  };
  // Without an extended timestamp, all three times fall back to the DOS field. The field's flag
  // bits say which times follow (1 modification, 2 access, 4 creation). Flags 7 with three times
  // fill all three, and flags 1 fill modification only. With flags 3 and a single time, only
  // modification is read and access falls back.
  constexpr TimeCase kCases[] = {
      {0, kDefaultDosTimeUtc, kDefaultDosTimeUtc, kDefaultDosTimeUtc},
      {1, 1600000000, 1500000000, 1400000000},
      {2, 1600000000, kDefaultDosTimeUtc, kDefaultDosTimeUtc},
      // The flag byte announces an access time the field does not hold.
      {3, 1600000000, kDefaultDosTimeUtc, kDefaultDosTimeUtc},
  };
  for (const TimeCase& c : kCases) {
    SCOPED_TRACE(c.index);
    Result<ZipItemInfo> info = reader->itemInfo(c.index);
    ASSERT_TRUE(info.isOk());
    EXPECT_EQ(c.modification, info->modification_time);
    EXPECT_EQ(c.access, info->access_time);
    EXPECT_EQ(c.creation, info->creation_time);
  }

  ASSERT_TRUE(reader->extract(1, dir_.file("ut_all.txt")).isOk());
  // Extraction applies the item's times to the written file: modification and access come from the
  // extended field when present, otherwise from the DOS time.
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir_.file("ut_all.txt").c_str(), &st));
  EXPECT_EQ(1600000000, st.st_mtim.tv_sec);
  EXPECT_EQ(1500000000, st.st_atim.tv_sec);
  ASSERT_TRUE(reader->extract(0, dir_.file("dos.txt")).isOk());
  ASSERT_EQ(0, ::stat(dir_.file("dos.txt").c_str(), &st));
  EXPECT_EQ(kDefaultDosTimeUtc, st.st_mtim.tv_sec);
}

TEST_F(ZipArchiveReaderTest, DosTimeIsLocalTime) {
  // A zone two hours east of UTC without daylight saving.
  ::setenv("TZ", "XXX-2", 1);
  ::tzset();
  // 2020-01-02 03:04:06 local.
  uint16_t date = static_cast<uint16_t>(((2020 - 1980) << 9) | (1 << 5) | 2);
  // The DOS time packs hours << 11, minutes << 5 and seconds / 2, so 3 stands for 6 seconds; the
  // date packs (year - 1980) << 9, month << 5 and day.
  uint16_t time = static_cast<uint16_t>((3 << 11) | (4 << 5) | 3);
  // POSIX TZ offsets count west as positive, so XXX-2 is UTC+2, and local 03:04:06 is 01:04:06
  // UTC, 7200 seconds before the UTC reading.
  EXPECT_EQ(kDefaultDosTimeUtc - 2 * 3600, zipDosTimeToUnix(date, time));
}

// The zip tool writes the access time into the local header's copy of the
// extended timestamp only.
TEST_F(ZipArchiveReaderTest, AccessTimeFromLocalHeaderOfZipTool) {
  std::string src = dir_.file("src");
  std::filesystem::create_directory(src);
  writeTestFile(src + "/f.txt", "content");
  struct timespec times[2] = {};
  times[0].tv_sec = 1500000000;  // access
  times[1].tv_sec = 1600000000;  // modification
  // times[0] is the access time and times[1] the modification time, in the order utimensat
  // expects, so the zip tool finds both on the file it records.
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (src + "/f.txt").c_str(), times, 0));
  // Needs the zip command on the PATH; running it from src stores the entry as f.txt with no
  // folder part.
  ASSERT_TRUE(testing::runCommand("cd '" + src + "' && zip -q ../z.zip f.txt"));

  auto reader = openOrDie(dir_.file("z.zip"));
  ASSERT_TRUE(reader);
  Result<ZipItemInfo> info = reader->itemInfo(0);
  ASSERT_TRUE(info.isOk());
  EXPECT_EQ(1600000000, info->modification_time);
  EXPECT_EQ(1500000000, info->access_time);
  EXPECT_FALSE(info->isReadOnly());
}

TEST_F(ZipArchiveReaderTest, ReadOnlyItemLosesWritePermissions) {
  std::string zip = dir_.file("ro.zip");
  ASSERT_TRUE(writeZipWithPython(zip, R"PY(
z.writestr(item('ro.txt', attr=0o444 << 16), b'ro')
z.writestr(item('dosro.txt', attr=0x01), b'dos')
z.writestr(item('rw.txt', attr=0o644 << 16), b'rw')
)PY"));
  auto reader = openOrDie(zip);
  ASSERT_TRUE(reader);
  // Items 0 and 1 are read-only, one by Unix mode 0444 and one by the DOS 0x01 mark alone, while
  // item 2 has mode 0644. The first two extracted files must have every write bit cleared, and all
  // three must keep the owner-read bit.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Result<ZipItemInfo> info = reader->itemInfo(i);
    ASSERT_TRUE(info.isOk());
    std::string target = dir_.file(info->name);
    ASSERT_TRUE(reader->extract(i, target).isOk());
    struct stat st {};
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(i < 2, (st.st_mode & 0222) == 0) << std::oct << st.st_mode;
    EXPECT_NE(0u, st.st_mode & 0400);
  }
}

TEST_F(ZipArchiveReaderTest, DamagedAndOversizedItemsFailCleanly) {
  std::string zip = dir_.file("bad.zip");
  // item 0: a bomb declaring 10 bytes; item 1: declares more than it holds;
  // item 2: wrong CRC; item 3: fine, but above the reader's size cap in the
  // second reader; item 4: stored with sizes that differ.
  ASSERT_TRUE(writeZipWithPython(zip, R"PY(
z.writestr(item('bomb.bin'), bytes(1000000))
z.writestr(item('short.bin'), b'abc' * 1000)
z.writestr(item('crc.bin'), b'abc' * 1000)
z.writestr(item('capped.bin'), b'abc' * 1000)
z.writestr(item('stored.bin', method=zipfile.ZIP_STORED), b'abcdef')
)PY",
                                 "patch('bomb.bin', uncompressed=10)\n"
                                 "patch('short.bin', uncompressed=3001)\n"
                                 "patch('crc.bin', crc=12345)\n"
                                 "patch('stored.bin', uncompressed=5)\n"));
  auto reader = openOrDie(zip);
  ASSERT_TRUE(reader);
  // Item 0 declares 10 bytes but inflates to a million, and item 1 declares 3001 but holds 3000.
  // Item 2 carries a wrong CRC, and item 4 is stored with a declared size of 5 for its 6 bytes.
  // Each extraction must fail; a partial file may remain, but never larger than 3001 bytes.
  for (int i : {0, 1, 2, 4}) {
    SCOPED_TRACE(i);
    std::string target = dir_.file("out" + std::to_string(i));
    EXPECT_FALSE(reader->extract(i, target).isOk());
    if (std::filesystem::exists(target)) {
      EXPECT_LE(std::filesystem::file_size(target), 3001u);
    }
  }
  // Item 3 is intact at 3000 bytes, which fits under the default cap.
  EXPECT_TRUE(reader->extract(3, dir_.file("capped.bin")).isOk());

  // A cap of 2999 sits one byte below item 3's 3000, so the capped reader must refuse it without
  // creating the target file.
  auto capped = openOrDie(zip, ZipArchiveReader::Options{.max_item_size = 2999});
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->extract(3, dir_.file("capped2.bin")).isOk());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("capped2.bin")));
}

TEST_F(ZipArchiveReaderTest, RefusesWhatIsNotAnArchive) {
  std::string zip = dir_.file("good.zip");
  ASSERT_TRUE(writeZipWithPython(zip, "z.writestr(item('a.txt'), b'a' * 100)\n"));
  std::string bytes = readTestFile(zip);
  // Dropping the last 10 bytes cuts into the end-of-central-directory record that closes the
  // archive.
  writeTestFile(dir_.file("cut.zip"), bytes.substr(0, bytes.size() - 10));
  writeTestFile(dir_.file("text.zip"), "this is not an archive at all, just some text");
  writeTestFile(dir_.file("tiny.zip"), "PK");
  // Each of these must be refused at open: a truncated archive, plain text, a two-byte file, a
  // path that does not exist, and an empty name.
  for (const char* name : {"cut.zip", "text.zip", "tiny.zip", "missing.zip", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ZipArchiveReader::open(dir_.file(name)).isOk());
  }
  // An empty archive is an archive with no items.
  ASSERT_TRUE(writeZipWithPython(dir_.file("empty.zip"), ""));
  auto empty = openOrDie(dir_.file("empty.zip"));
  ASSERT_TRUE(empty);
  // The summary record of an archive with no items reports a count of 0.
  EXPECT_EQ(0, empty->itemInfo(-1)->index);
}

TEST_F(ZipArchiveReaderTest, RelativeTargetsGoBelowTheDirectoryAtOpen) {
  std::string zip = dir_.file("r.zip");
  ASSERT_TRUE(writeZipWithPython(zip, "z.writestr(item('a.txt'), b'A')\n"));
  std::string old_cwd = std::filesystem::current_path().string();
  std::filesystem::create_directory(dir_.file("home"));
  std::filesystem::create_directory(dir_.file("elsewhere"));
  // The reader is opened in home and the working directory then moves to elsewhere, so a relative
  // target that lands in home shows it was anchored at open time.
  ASSERT_EQ(0, ::chdir(dir_.file("home").c_str()));
  auto reader = openOrDie(zip);
  ASSERT_EQ(0, ::chdir(dir_.file("elsewhere").c_str()));
  ASSERT_TRUE(reader);

  // The missing folders x and x/y are created below home for a relative target that has no '..' in
  // it.
  EXPECT_TRUE(reader->extract(0, "x/y/a.txt").isOk());
  EXPECT_EQ("A", readTestFile(dir_.file("home/x/y/a.txt")));
  // A ".." in the folder part: no folders are made, so the missing one fails.
  EXPECT_FALSE(reader->extract(0, "x/../z/a.txt").isOk());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("home/z")));
  // An absolute target gets no folders made.
  EXPECT_FALSE(reader->extract(0, dir_.file("home/abs/a.txt")).isOk());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("home/abs")));
  ASSERT_EQ(0, ::chdir(old_cwd.c_str()));
}

// Damaged archives of every shape are refused or read within bounds; none
// crashes the reader (the sanitizer build checks the reads).
TEST_F(ZipArchiveReaderTest, SurvivesDamagedArchives) {
  std::string zip = dir_.file("m.zip");
  ASSERT_TRUE(writeZipWithPython(zip, R"PY(
z.writestr(item('d/', attr=(0o40755 << 16) | 0x10), b'')
z.writestr(item('d/a.txt', extra=ut(7, 1, 2, 3)), b'abc' * 300)
z.writestr(item('s.txt', method=zipfile.ZIP_STORED), b'stored data')
)PY"));
  const std::string original = readTestFile(zip);
  // A fixed-seed linear congruential generator makes the damage identical on every run, so a
  // failing round can be replayed; the shift drops the low bits, which repeat with short periods
  // in this kind of generator.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  std::string damaged_path = dir_.file("damaged.zip");
  std::string out = dir_.file("out.bin");
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string damaged = original;
    // One to four random bytes are overwritten, and every tenth round also truncates the archive
    // to a random length below its size.
    int flips = 1 + static_cast<int>(next() % 4);
    for (int f = 0; f < flips; ++f) damaged[next() % damaged.size()] = static_cast<char>(next());
    if (round % 10 == 0) damaged.resize(next() % damaged.size());
    writeTestFile(damaged_path, damaged);
    auto reader = ZipArchiveReader::open(damaged_path);
    // Refusal at open is an accepted outcome. Archives that do open are walked through itemCount,
    // itemInfo and extract, and extraction results are ignored because only crashes and
    // out-of-bounds reads matter here.
    if (!reader.isOk()) continue;
    int count = (*reader)->itemCount();
    for (int i = 0; i < count; ++i) {
      if (!(*reader)->itemInfo(i).isOk()) continue;
      // Clears the previous output, whether file or folder, so each extraction starts with no
      // target present.
      std::filesystem::remove_all(out);
      (void)(*reader)->extract(i, out);
    }
  }
}

}  // namespace
}  // namespace veltrisko::zip
