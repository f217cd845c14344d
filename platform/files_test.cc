/*
 * Exercises files.h inside a scratch folder from ScopedTestEnv. AtomicWriteTest and its subclass
 * ReadFileTest only add path(), which names an entry under env_.root(). Each test makes its own
 * files there with std::filesystem, std::ofstream or writeTestFile(), and checks results through
 * readTestFile(), testFileMode() and sorted folder listings. The write tests cover modes, links,
 * read-only refusals, name lengths and a writer killed through fork() and SIGKILL; the read tests
 * cover size caps, refused file kinds, copying, random access, streamed output and fileInfo().
 */
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "testing/scoped_test_env.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;

// Sorted so that listings taken at different times compare equal whatever order the folder yields
// its entries in.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return env_.root() + "/" + name; }
  ScopedTestEnv env_;
};

TEST_F(AtomicWriteTest, NewFileGetsContentAndUmaskMode) {
  const std::string file = path("new.txt");
  // The mask is narrowed only around the write and restored at once, so 0666 & ~027 = 0640 is what
  // the check below expects, and later tests see the old mask.
  mode_t old_mask = umask(027);
  // The embedded NUL shows that the content is written byte for byte, not as a C string.
  Status s = writeFileAtomically(file, std::string("a\0b\n", 4));
  umask(old_mask);
  ASSERT_TRUE(s) << s.toString();
  EXPECT_EQ(std::string("a\0b\n", 4), readTestFile(file));
  EXPECT_EQ(0640u, testFileMode(file));
  EXPECT_THAT(folderEntries(env_.root()), ::testing::Contains("new.txt"));
}

TEST_F(AtomicWriteTest, ReplacingKeepsModeAndLeavesNoTemporaryFile) {
  const std::string file = path("list.txt");
  // The old content is longer than the new so that a leftover tail would show in the read below.
  std::ofstream(file) << "old content that is longer than the new one";
  ASSERT_EQ(0, chmod(file.c_str(), 0604));
  auto before = folderEntries(env_.root());
  ASSERT_TRUE(writeFileAtomically(file, "new"));
  EXPECT_EQ("new", readTestFile(file));
  EXPECT_EQ(0604u, testFileMode(file));
  // The same listing before and after shows that the temporary file was renamed away and not left
  // beside the target.
  EXPECT_EQ(before, folderEntries(env_.root()));
  ASSERT_TRUE(writeFileAtomically(file, ""));
  EXPECT_EQ("", readTestFile(file));
}

TEST_F(AtomicWriteTest, LinkIsFollowedAndKept) {
  fs::create_directories(path("real"));
  const std::string target = path("real/data.txt");
  std::ofstream(target) << "old";
  // A relative link: the write must land in real/data.txt and leave link.txt a link.
  fs::create_symlink("real/data.txt", path("link.txt"));
  ASSERT_TRUE(writeFileAtomically(path("link.txt"), "through the link"));
  EXPECT_TRUE(fs::is_symlink(path("link.txt")));
  EXPECT_EQ("through the link", readTestFile(target));
}

TEST_F(AtomicWriteTest, FailuresLeaveNothingBehind) {
  // mkostemp() fails in a folder that does not exist, and no part of the path gets created.
  EXPECT_FALSE(writeFileAtomically(path("missing/folder/file.txt"), "x"));
  EXPECT_FALSE(fs::exists(path("missing")));
  fs::create_directories(path("a_folder"));
  // existingFile() refuses a folder before any temporary file is made.
  EXPECT_FALSE(writeFileAtomically(path("a_folder"), "x"));
  EXPECT_TRUE(fs::is_directory(path("a_folder")));
  EXPECT_EQ(std::vector<std::string>{"a_folder"}, [&] {
    auto names = folderEntries(env_.root());
    // std::erase drops a "home" entry if the root holds one, so only what this test made is
    // compared.
    std::erase(names, "home");
    return names;
  }());
}

// A writer killed at arbitrary moments never leaves a mixed or cut-off file.
TEST_F(AtomicWriteTest, KilledWriterLeavesOldOrNewContent) {
  const std::string file = path("state.bin");
  // 256 KiB per content so that a write lasts long enough to be killed part-way.
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(writeFileAtomically(file, a));
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child alternates between b and a, so the parent cannot tell which write was running
      // when the kill came.
      for (int i = 0; i < 100000; ++i) (void)writeFileAtomically(file, (i % 2) ? a : b);
      _exit(0);
    }
    // The delay grows by 7 ms per round, from 3 to 80 ms, so the kills land at different points of
    // a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string now = readTestFile(file);
    // Anything but one whole content, such as a shorter file, would be a write seen half done.
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

// Names up to the file system's limit of 255 bytes can be written, whatever
// the temporary file is called.
TEST_F(AtomicWriteTest, NamesOfAnyAllowedLength) {
  // 244 to 255 are close to the 255-byte name limit; the temporary name's fixed length keeps them
  // writable.
  for (size_t length : {1u, 200u, 244u, 245u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string file = env_.root() + "/" + std::string(length, 'n');
    ASSERT_TRUE(writeFileAtomically(file, "first")) << length;
    ASSERT_TRUE(writeFileAtomically(file, "second"));
    EXPECT_EQ("second", readTestFile(file));
    fs::remove(file);
  }
  // 256 bytes exceed the limit: stat() fails with an error other than ENOENT, so the write stops
  // before any temporary file is made.
  EXPECT_FALSE(writeFileAtomically(env_.root() + "/" + std::string(256, 'n'), "x"));
}

TEST_F(AtomicWriteTest, ModeOptions) {
  const std::string file = path("key.pem");
  std::ofstream(file) << "old";
  ASSERT_EQ(0, chmod(file.c_str(), 0644));
  WriteOptions keep;
  keep.mode = 0600;
  ASSERT_TRUE(writeFileAtomically(file, "a", keep));
  EXPECT_EQ(0644u, testFileMode(file));  // a mode for new files only
  WriteOptions always = keep;
  always.mode_always = true;
  ASSERT_TRUE(writeFileAtomically(file, "b", always));
  EXPECT_EQ(0600u, testFileMode(file));
  // A new file takes `mode` whether or not mode_always is set.
  ASSERT_TRUE(writeFileAtomically(path("new.pem"), "c", keep));
  EXPECT_EQ(0600u, testFileMode(path("new.pem")));
}

TEST_F(AtomicWriteTest, LinkIsReplacedWhenNotFollowed) {
  const std::string elsewhere = path("elsewhere.txt");
  std::ofstream(elsewhere) << "untouched";
  // An absolute link to a file elsewhere; with follow_link false existingFile() treats it as
  // nothing, and the rename replaces the link.
  fs::create_symlink(elsewhere, path("planted"));
  WriteOptions options;
  options.follow_link = false;
  ASSERT_TRUE(writeFileAtomically(path("planted"), "new", options));
  EXPECT_FALSE(fs::is_symlink(path("planted")));
  EXPECT_EQ("new", readTestFile(path("planted")));
  EXPECT_EQ("untouched", readTestFile(elsewhere));
}

// A file without any write bit is read-only: the operations that are asked
// to keep it leave it as it is, also when the kernel would let them (root, or
// a rename over it in a writable folder).
TEST_F(AtomicWriteTest, ReadOnlyFilesAreKeptWhenAsked) {
  const std::string file = path("ro.txt"), source = path("source.txt");
  std::ofstream(source) << "source";
  struct Case {
    const char* what;
    std::function<Status()> run;
  };
  WriteOptions keep;
  keep.keep_read_only = true;
  CopyOptions copy_keep;
  copy_keep.keep_read_only = true;
  const Case cases[] = {
      {"write", [&] { return writeFileAtomically(file, "new", keep); }},
      {"copy", [&] { return copyFile(source, file, copy_keep); }},
      {"remove", [&] { return removeFile(file, true); }},
      {"move over", [&] { return movePath(source, file, true); }},
  };
  // None of these modes has a write bit for anyone, 0555 included.
  for (mode_t mode : {0444, 0400, 0555}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << " mode " << std::oct << mode);
      // Each case starts from a fresh read-only file, since a case that wrongly succeeded would
      // have changed or removed it.
      fs::remove(file);
      std::ofstream(file) << "kept";
      ASSERT_EQ(0, chmod(file.c_str(), mode));
      EXPECT_TRUE(isReadOnlyFile(file));
      // Each refusal must come from the mode check, as kPermissionDenied, whatever the kernel
      // would allow.
      EXPECT_EQ(StatusCode::kPermissionDenied, c.run().code());
      EXPECT_EQ("kept", readTestFile(file));
      EXPECT_EQ(mode, testFileMode(file));
      // The source is checked too: a refused move must leave it in place.
      EXPECT_EQ("source", readTestFile(source));
    }
  }
  // One write bit is enough, and without the rule the file is replaced.
  ASSERT_EQ(0, chmod(file.c_str(), 0464));
  EXPECT_FALSE(isReadOnlyFile(file));
  EXPECT_TRUE(writeFileAtomically(file, "group may write", keep));
  ASSERT_EQ(0, chmod(file.c_str(), 0444));
  // Without keep_read_only a 0444 file is replaced, since the kernel lets a rename replace it in a
  // writable folder.
  EXPECT_TRUE(writeFileAtomically(file, "replaced"));
  EXPECT_EQ("replaced", readTestFile(file));
  EXPECT_TRUE(removeFile(file));
  EXPECT_FALSE(fs::exists(file));
}

class ReadFileTest : public AtomicWriteTest {};

TEST_F(ReadFileTest, RegularFilesOnlyAndNoMoreThanTheCap) {
  std::ofstream(path("ten")) << "0123456789";
  EXPECT_EQ("0123456789", *readFile(path("ten")));
  // A cap equal to the size is accepted; a cap of 9 for a 10-byte file is refused by the size
  // check before any read.
  EXPECT_EQ("0123456789", *readFile(path("ten"), 10));
  EXPECT_EQ(StatusCode::kIoError, readFile(path("ten"), 9).status().code());
  EXPECT_EQ(StatusCode::kNotFound, readFile(path("missing")).status().code());
  // Files whose size says nothing are still read, and capped.
  Result<std::string> status = readFile("/proc/self/status");
  ASSERT_TRUE(status) << status.status().toString();
  EXPECT_THAT(*status, ::testing::HasSubstr("Umask:"));
  EXPECT_EQ(StatusCode::kIoError, readFile("/proc/self/status", 16).status().code());

  // Neither a folder, nor an endless device, nor a FIFO without a writer
  // (which would block the reader for ever) is read.
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  fs::create_directory(path("folder"));
  for (std::string other : {path("folder"), std::string("/dev/zero"), path("fifo")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(StatusCode::kInvalidArgument, readFile(other).status().code());
  }
}

TEST_F(ReadFileTest, CopiesStreamAndTakeTheSourceMode) {
  // 3 MiB, more than copyAll()'s 64 KiB fallback buffer, with bytes that vary so a misplaced chunk
  // would show.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  {
    std::ofstream out(path("big"), std::ios::binary);
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  ASSERT_EQ(0, chmod(path("big").c_str(), 0750));
  ASSERT_TRUE(copyFile(path("big"), path("copy")));
  EXPECT_EQ(big, readTestFile(path("copy")));
  EXPECT_EQ(0750u, testFileMode(path("copy")));

  std::ofstream(path("target")) << "old";
  ASSERT_EQ(0, chmod(path("target").c_str(), 0604));
  CopyOptions no_replace;
  no_replace.replace = false;
  // With replace false the existing target is refused and keeps its content.
  EXPECT_FALSE(copyFile(path("big"), path("target"), no_replace));
  EXPECT_EQ("old", readTestFile(path("target")));
  ASSERT_TRUE(copyFile(path("big"), path("target")));
  EXPECT_EQ(big, readTestFile(path("target")));
  EXPECT_EQ(0604u, testFileMode(path("target")));  // an existing target keeps its mode

  // Source errors come first and leave no target behind.
  EXPECT_EQ(StatusCode::kNotFound, copyFile(path("missing"), path("x")).code());
  EXPECT_EQ(StatusCode::kInvalidArgument, copyFile("/dev/zero", path("x")).code());
  EXPECT_FALSE(fs::exists(path("x")));
}

TEST_F(ReadFileTest, FoldersMovesAndUniqueFiles) {
  EXPECT_TRUE(createFolder(path("one")));
  EXPECT_FALSE(createFolder(path("one")));
  // createFolder() makes one level only, so a missing parent makes it fail.
  EXPECT_FALSE(createFolder(path("none/two")));
  EXPECT_TRUE(isFolder(path("one")));
  EXPECT_EQ(StatusCode::kInvalidArgument, removeFile(path("one")).code());
  EXPECT_TRUE(isFolder(path("one")));
  EXPECT_TRUE(movePath(path("one"), path("moved")));
  EXPECT_TRUE(isFolder(path("moved")));

  fs::create_symlink(path("nowhere"), path("dangling"));
  // pathExists() uses lstat() by default, so the dangling link itself counts; following it finds
  // nothing.
  EXPECT_TRUE(pathExists(path("dangling")));
  EXPECT_FALSE(pathExists(path("dangling"), /*follow_link=*/true));

  Result<std::string> a = createUniqueFile(env_.root(), "cf5", ".tmp");
  Result<std::string> b = createUniqueFile(env_.root(), "cf5", ".tmp");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Six characters between prefix and suffix stand where the XXXXXX was, and the file is created
  // with mode 0600.
  EXPECT_THAT(fs::path(*a).filename().string(), ::testing::MatchesRegex("cf5......\\.tmp"));
  EXPECT_EQ(0600u, testFileMode(*a));
  EXPECT_EQ(".", folderOf("name"));
  EXPECT_EQ("/", folderOf("/name"));
  EXPECT_EQ("a/b", folderOf("a/b/c"));
}

// Files read whole, byte for byte, around the reading buffer's size; a file
// whose size is not known beforehand (under /proc) is read to its end too.
TEST_F(ReadFileTest, ReadsFilesWholeWhateverTheirSize) {
  // Sizes around 16384 and around readFile()'s 65536-byte read buffer, plus an empty file.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385},
                      size_t{65535}, size_t{65536}, size_t{65537}, size_t{100001}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // Bytes derived from the index, so a misplaced chunk would not compare equal.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    writeTestFile(path("f.bin"), bytes);
    Result<std::string> read = readFile(path("f.bin"));
    ASSERT_TRUE(read.isOk());
    EXPECT_TRUE(*read == bytes);
  }
  EXPECT_EQ(StatusCode::kNotFound, readFile(path("none")).status().code());
  Result<std::string> status = readFile("/proc/self/status");
  ASSERT_TRUE(status.isOk());
  EXPECT_NE(std::string::npos, status->find("Pid:"));
}

TEST_F(ReadFileTest, RandomAccessReadsPiecesAndStopsAtTheEnd) {
  writeTestFile(path("f"), "0123456789");
  Result<std::unique_ptr<RandomAccessFile>> file = RandomAccessFile::open(path("f"));
  ASSERT_TRUE(file) << file.status().toString();
  EXPECT_EQ(10u, (*file)->size());
  struct Case {
    uint64_t offset;
    size_t size;
    std::string_view expected;
  };
  // {8, 5} reaches the end after 2 bytes and returns 2; {10, 3} and {40, 1} start at or past the
  // end and return 0; {3, 0} never enters the loop.
  for (const Case& c : {Case{0, 4, "0123"}, Case{6, 4, "6789"}, Case{8, 5, "89"}, Case{10, 3, ""},
                        Case{40, 1, ""}, Case{3, 0, ""}}) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.size);
    // The '?' filler shows that only the first *n bytes are compared.
    std::string buffer(c.size, '?');
    Result<size_t> n = (*file)->readAt(c.offset, buffer.data(), buffer.size());
    ASSERT_TRUE(n) << n.status().toString();
    EXPECT_EQ(c.expected, buffer.substr(0, *n));
  }
  // The same refusals as a whole-file read: nothing that could block or
  // never end is opened.
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  // env_.root() is a folder, refused like the FIFO and the device.
  for (const std::string& other : {path("fifo"), std::string("/dev/zero"), env_.root()}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(StatusCode::kInvalidArgument, RandomAccessFile::open(other).status().code());
  }
  EXPECT_EQ(StatusCode::kNotFound, RandomAccessFile::open(path("missing")).status().code());
}

TEST_F(ReadFileTest, OutputFileReplacesContentSetsTimesAndDropsWriteBits) {
  // A longer older content shows that create() empties the file rather than overwriting only its
  // start.
  writeTestFile(path("out"), "an older and longer content");
  {
    Result<std::unique_ptr<OutputFile>> out = OutputFile::create(path("out"));
    ASSERT_TRUE(out) << out.status().toString();
    EXPECT_TRUE((*out)->append("new "));
    EXPECT_TRUE((*out)->append("content"));
    EXPECT_TRUE((*out)->setTimes(1577934246, 1577934250));
    // The block ends before the stat() below, so the destructor has closed the file by then.
    EXPECT_TRUE((*out)->removeWriteBits());
  }
  // The times before the read below, which may move the access time.
  struct stat st {};
  ASSERT_EQ(0, stat(path("out").c_str(), &st));
  EXPECT_EQ(1577934246, st.st_atime);
  EXPECT_EQ(1577934250, st.st_mtime);
  EXPECT_EQ(0u, st.st_mode & 0222);
  EXPECT_EQ("new content", readTestFile(path("out")));

  EXPECT_EQ(StatusCode::kNotFound, OutputFile::create(path("none/out")).status().code());
}

TEST_F(ReadFileTest, FileInfoTellsWhatAPathNames) {
  writeTestFile(path("file"), "12345");
  ASSERT_EQ(0, chmod(path("file").c_str(), 0640));
  fs::create_symlink(path("file"), path("link"));
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  struct Case {
    std::string path;
    bool follow_link;
    FileKind kind;
  };
  const Case cases[] = {
      {path("file"), false, FileKind::kRegular}, {path("link"), false, FileKind::kLink},
      {path("link"), true, FileKind::kRegular},  {env_.root(), false, FileKind::kFolder},
      {path("fifo"), false, FileKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << (c.follow_link ? " followed" : ""));
    Result<FileInfo> info = fileInfo(c.path, c.follow_link);
    ASSERT_TRUE(info) << info.status().toString();
    EXPECT_EQ(c.kind, info->kind);
    if (c.kind == FileKind::kRegular) {
      EXPECT_EQ(5u, info->size);
      // fileInfo() keeps only the permission bits, so 0640 comes back without the file-type bits.
      EXPECT_EQ(0640u, info->mode);
    }
  }
  EXPECT_EQ(StatusCode::kNotFound, fileInfo(path("missing")).status().code());
}

}  // namespace
}  // namespace veltrisko
