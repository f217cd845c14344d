/*
 * Tests the download, request-object and update methods that registerDownloadMethods puts in a
 * MethodTable, against a local HTTP server started once per suite and reached by plain and TLS
 * URLs. UiQueue stands in for the UI thread: its hook becomes DownloadDeps::postToUiThread, and
 * runUntil runs the posted tasks on the test thread. RecordingFunction plays a page function,
 * recording its arguments, its calling thread and when and where it was destroyed. The methods are
 * reached by number (18 for downloads, 53 for request objects, 84 for updates), and the update
 * tests sign the served files with a freshly generated Ed25519 key.
 */
#include "bridge/download_methods.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "bridge/http_test_server.h"
#include "bridge/update_signature.h"

namespace veltrisko::bridge {
namespace {

using testing::readFileBytes;
using testing::TempDir;
using testing::TestHttpServer;
using testing::writeFileBytes;

// Stands in for the UI thread: tasks posted from any thread run on the test's
// own thread inside runUntil().
class UiQueue {
 public:
  // The lock lets download worker threads post while runUntil pops tasks on the test thread;
  // notify_all wakes that wait.
  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Runs posted tasks until `done` holds; false when 20 s pass first.
  bool runUntil(const std::function<bool()>& done) {
    // The deadline is fixed once, so 20 s bounds the whole run rather than each task.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        // wait_until returns false only when the deadline passes with the queue still empty. The
        // task is moved out, so it runs after the lock is released and may post further tasks.
        if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      // Counts the tasks run; the abort test reads this count to know that the late answer was
      // delivered.
      ++tasks_run_;
    }
    return true;
  }
  std::function<void(std::function<void()>)> hook() {
    // The lambda captures this, so the queue must outlive every table built from deps_; it is a
    // fixture member for that reason.
    return [this](std::function<void()> task) { post(std::move(task)); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;

 public:
  int tasks_run_ = 0;
};

// A page function that records its calls and its own release.
class RecordingFunction : public ScriptFunction {
 public:
  explicit RecordingFunction(std::function<void()> on_call = {}) : on_call_(std::move(on_call)) {}
  // Both values are shared_ptr, so a test that dropped its last reference to the function can
  // still see whether it was released, and on which thread.
  ~RecordingFunction() override {
    *released_ = true;
    *released_on_ = std::this_thread::get_id();
  }
  // Always returns true, so the code under test only ever sees a successful call.
  bool call(const std::vector<Variant>& args) override {
    calls.push_back(args);
    threads.push_back(std::this_thread::get_id());
    if (on_call_) on_call_();
    return true;
  }
  std::vector<std::vector<Variant>> calls;
  std::vector<std::thread::id> threads;
  std::shared_ptr<bool> released_ = std::make_shared<bool>(false);
  std::shared_ptr<std::thread::id> released_on_ = std::make_shared<std::thread::id>();

 private:
  std::function<void()> on_call_;
};

class DownloadMethodsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_dir_ = new TempDir;
    // release() hands the server to the raw static pointer. TearDownTestSuite deletes the server
    // before the folder it serves from.
    server_ = TestHttpServer::start(server_dir_->path(), /*tls=*/true).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete server_dir_;
  }
  void SetUp() override {
    // An ASSERT in SetUp stops the test, so no test body runs without a server.
    ASSERT_NE(server_, nullptr) << "test server did not start";
    deps_.postToUiThread = ui_.hook();
    deps_.http.timeout = std::chrono::milliseconds(3000);
    // Trusting the test server's CA file lets the tlsUrl fetches pass certificate checks.
    deps_.http.ca_file = server_->caFile();
    deps_.tempFolder = [this] { return tmp_.str(); };
  }
  // deps_ is copied when the table is built, so a test must change deps_ before calling table().
  MethodTable table() {
    MethodTable t;
    registerDownloadMethods(t, deps_);
    return t;
  }
  BridgeResult call(MethodTable& t, int dispid, const CallArgs& args) {
    BridgeResult r;
    // at() throws std::out_of_range when the number has no entry, which fails the test instead of
    // calling an empty slot.
    t.at(dispid)(args, r);
    return r;
  }

  static TempDir* server_dir_;
  static TestHttpServer* server_;
  UiQueue ui_;
  DownloadDeps deps_;
  TempDir tmp_;
};
TempDir* DownloadMethodsTest::server_dir_ = nullptr;
TestHttpServer* DownloadMethodsTest::server_ = nullptr;

Variant fn(std::shared_ptr<ScriptFunction> f) { return Variant(Variant::Value(std::move(f))); }

// Each bad case is refused with kBadParams: two arguments, a string or null in place of the
// function, a number as the path, and a fourth argument. The function must never be called.
TEST_F(DownloadMethodsTest, DownloadRefusesWrongArguments) {
  MethodTable t = table();
  auto f = std::make_shared<RecordingFunction>();
  const std::vector<CallArgs> bad = {
      {u"http://127.0.0.1/", u"/tmp/x"},
      {u"http://127.0.0.1/", u"/tmp/x", u"callback"},
      {u"http://127.0.0.1/", int32_t{1}, fn(f)},
      {u"http://127.0.0.1/", u"/tmp/x", fn(f), u"extra"},
      {u"http://127.0.0.1/", u"/tmp/x", Variant(Variant::Value(Null{}))},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    BridgeResult r = call(t, 18, bad[i]);
    EXPECT_EQ(r.text, kBadParams);
  }
  EXPECT_TRUE(f->calls.empty());
}

TEST_F(DownloadMethodsTest, DownloadWithoutUiHookFails) {
  deps_.postToUiThread = nullptr;
  MethodTable t = table();
  auto f = std::make_shared<RecordingFunction>();
  EXPECT_EQ(call(t, 18, {u"http://127.0.0.1/", u"/tmp/x", fn(f)}).text, u"fail");
}

TEST_F(DownloadMethodsTest, DownloadsIntoNewFoldersAndCallsBackOnUiThread) {
  // The target uses the %NAME% form, so this shows that the default expandPath expands it and that
  // missing folders are created. The callback gets the expanded path and 200 on the test thread.
  setenv("VT_DOWNLOAD_TEST_ROOT", tmp_.str().c_str(), 1);
  MethodTable t = table();
  auto f = std::make_shared<RecordingFunction>();
  std::u16string target = u"%VT_DOWNLOAD_TEST_ROOT%/new/deeper/urlbase_b.dat.enc";
  BridgeResult r = call(t, 18, {utf8ToUtf16(server_->url("/chunked")), target, fn(f)});
  EXPECT_EQ(r.text, u"start");
  ASSERT_TRUE(ui_.runUntil([&] { return !f->calls.empty(); }));
  std::string expanded = tmp_.str() + "/new/deeper/urlbase_b.dat.enc";
  ASSERT_EQ(f->calls[0].size(), 2u);
  EXPECT_EQ(utf16ToUtf8(f->calls[0][0].string()), expanded);
  EXPECT_EQ(f->calls[0][1].int32(), 200);
  EXPECT_EQ(f->threads[0], std::this_thread::get_id());
  EXPECT_EQ(readFileBytes(expanded), "hello world");
}

TEST_F(DownloadMethodsTest, DownloadOutcomes) {
  struct Case {
    std::string url;
    int status;
    std::string file;  // content afterwards; the file holds "old" before
  };
  // A shorter timeout keeps the cases that end without an answer brief.
  deps_.http.timeout = std::chrono::milliseconds(300);
  // With a 404, the status is still reported and the body is written over "old". A redirect ends
  // in the final 200 body. When the fetch fails, the status is -1 and runDownload writes nothing,
  // so "old" remains.
  const Case cases[] = {
      {server_->url("/404"), 404, "no such thing"},
      {server_->tlsUrl("/close"), 200, testing::closeBody()},
      {server_->url("/r301"), 200, "hello world"},
      {server_->url("/silent"), -1, "old"},
      {server_->wrongNameUrl("/len"), -1, "old"},
  };
  MethodTable t = table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string target = tmp_.file("target.bin");
    writeFileBytes(target, "old");
    auto f = std::make_shared<RecordingFunction>();
    EXPECT_EQ(call(t, 18, {utf8ToUtf16(c.url), utf8ToUtf16(target), fn(f)}).text, u"start");
    ASSERT_TRUE(ui_.runUntil([&] { return !f->calls.empty(); }));
    EXPECT_EQ(f->calls[0][1].int32(), c.status);
    EXPECT_TRUE(readFileBytes(target) == c.file);
  }
}

// The ftp URL fails parseUrl, and the empty target makes the expanded path empty. In both cases
// the method has already answered "start", the callback is never called, and the worker only posts
// its release.
TEST_F(DownloadMethodsTest, UnusableUrlOrPathNeverCallsBackButReleasesOnUiThread) {
  MethodTable t = table();
  const CallArgs cases[] = {
      {u"ftp://127.0.0.1/x", utf8ToUtf16(tmp_.file("a")), {}},
      {utf8ToUtf16(server_->url("/len")), u"", {}},
  };
  for (const CallArgs& c : cases) {
    SCOPED_TRACE(utf16ToUtf8(c[0].string()));
    auto f = std::make_shared<RecordingFunction>();
    std::shared_ptr<bool> released = f->released_;
    std::shared_ptr<std::thread::id> released_on = f->released_on_;
    // Moving f means the test holds no reference, so destruction happens wherever the last owner
    // lets go; the check expects the test thread.
    EXPECT_EQ(call(t, 18, {c[0], c[1], fn(std::move(f))}).text, u"start");
    ASSERT_TRUE(ui_.runUntil([&] { return *released; }));
    EXPECT_EQ(*released_on, std::this_thread::get_id());
  }
  // The rejected URL stops runDownload before any folder or file is made.
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("a")));
}

// --- request objects ---

std::string prop(BridgeObject& o, std::u16string_view name) {
  // EXPECT_TRUE flags a property that get does not know, instead of reading an empty result
  // silently.
  BridgeResult r;
  EXPECT_TRUE(o.get(name, r));
  return utf16ToUtf8(r.text);
}

BridgeResult invoke(BridgeObject& o, std::u16string_view name, const CallArgs& args) {
  BridgeResult r;
  EXPECT_TRUE(o.invoke(name, args, r));
  return r;
}

TEST_F(DownloadMethodsTest, SynchronousRequestObjectPostsAndReportsStates) {
  MethodTable t = table();
  BridgeResult made = call(t, 53, {});
  ASSERT_EQ(made.kind, BridgeResult::Kind::kObject);
  BridgeObject& xhr = *made.object;
  std::vector<std::string> states;
  auto handler =
      std::make_shared<RecordingFunction>([&] { states.push_back(prop(xhr, u"readyState")); });
  ASSERT_TRUE(xhr.set(u"onreadystatechange", fn(handler)));

  // The third argument, false, makes send block until completion. The handler sees readyState 1,
  // 2, 3 and 4 in turn, and the echo shows the lowercase "post" sent as "POST".
  invoke(xhr, u"open", {u"post", utf8ToUtf16(server_->url("/echo")), false});
  invoke(xhr, u"setRequestHeader", {u"X-Check", u"1"});
  invoke(xhr, u"send", {u"k=v"});
  EXPECT_EQ(prop(xhr, u"readyState"), "4");
  EXPECT_EQ(prop(xhr, u"status"), "200");
  EXPECT_EQ(states, (std::vector<std::string>{"1", "2", "3", "4"}));
  std::string echoed = prop(xhr, u"responseText");
  EXPECT_EQ(echoed.substr(0, 16), "POST /echo HTTP/");
  EXPECT_NE(echoed.find("\r\nX-Check: 1\r\n"), std::string::npos);
  EXPECT_NE(echoed.find("\r\n\r\nk=v"), std::string::npos);
  // The answer's Content-Length header must equal the size of the echoed text.
  EXPECT_EQ(utf16ToUtf8(invoke(xhr, u"getResponseHeader", {u"content-length"}).text),
            std::to_string(echoed.size()));
}

TEST_F(DownloadMethodsTest, AsynchronousRequestObjectCompletesOnUiThread) {
  MethodTable t = table();
  std::shared_ptr<BridgeObject> xhr = call(t, 53, {}).object;
  ASSERT_TRUE(xhr);
  bool done = false;
  auto handler =
      std::make_shared<RecordingFunction>([&] { done = prop(*xhr, u"readyState") == "4"; });
  xhr->set(u"onreadystatechange", fn(handler));
  invoke(*xhr, u"open", {u"GET", utf8ToUtf16(server_->tlsUrl("/r301"))});
  invoke(*xhr, u"send", {});
  // After an asynchronous send, readyState stays 1 until the completion posted to the UI queue
  // runs.
  EXPECT_EQ(prop(*xhr, u"readyState"), "1");
  ASSERT_TRUE(ui_.runUntil([&] { return done; }));
  EXPECT_EQ(prop(*xhr, u"status"), "200");
  EXPECT_EQ(prop(*xhr, u"responseText"), "hello world");
  // Every state-change call must have run on the test thread, which stands in for the UI thread.
  for (std::thread::id id : handler->threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(DownloadMethodsTest, AbortedRequestObjectIgnoresTheLateAnswer) {
  MethodTable t = table();
  std::shared_ptr<BridgeObject> xhr = call(t, 53, {}).object;
  std::vector<std::string> states;
  auto handler =
      std::make_shared<RecordingFunction>([&] { states.push_back(prop(*xhr, u"readyState")); });
  xhr->set(u"onreadystatechange", fn(handler));
  invoke(*xhr, u"open", {u"GET", utf8ToUtf16(server_->url("/len"))});
  invoke(*xhr, u"send", {});
  invoke(*xhr, u"abort", {});
  // The worker's answer arrives as exactly one posted task. After it runs, the abort must have
  // kept it from changing any state.
  ASSERT_TRUE(ui_.runUntil([&] { return ui_.tasks_run_ == 1; }));  // the answer arrived
  EXPECT_EQ(states, std::vector<std::string>{"1"});
  // The abort returns the object to readyState 0, and the handler saw only the "1" from open.
  EXPECT_EQ(prop(*xhr, u"readyState"), "0");
  EXPECT_EQ(prop(*xhr, u"responseText"), "");
}

TEST_F(DownloadMethodsTest, RequestObjectFailuresAndBadCalls) {
  MethodTable t = table();
  std::shared_ptr<BridgeObject> xhr = call(t, 53, {}).object;
  EXPECT_EQ(invoke(*xhr, u"open", {int32_t{1}, u"http://127.0.0.1/"}).text, kBadParams);
  // send without a successful open is refused, because the earlier open had a number as its
  // method.
  EXPECT_EQ(invoke(*xhr, u"send", {}).text, kBadParams);  // not opened
  invoke(*xhr, u"open", {u"GET", u"ftp://127.0.0.1/", false});
  invoke(*xhr, u"send", {});
  // A synchronous request to an unusable URL still completes, at readyState 4 with status 0.
  EXPECT_EQ(prop(*xhr, u"readyState"), "4");
  EXPECT_EQ(prop(*xhr, u"status"), "0");
  BridgeResult r;
  // invoke returns false for a name the object does not have, rather than answering with text.
  EXPECT_FALSE(xhr->invoke(u"noSuchMethod", {}, r));
}

// --- updates ---

struct Ed25519Key {
  // The same public key is kept in two forms, PEM and 64 lowercase hex digits, so both key forms
  // can be tested.
  std::string pem;
  std::string hex;
  EVP_PKEY* pkey = nullptr;
  Ed25519Key() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, size_t(len));
    BIO_free(bio);
    unsigned char raw[32];
    size_t raw_len = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &raw_len);
    static constexpr char kHex[] = "0123456789abcdef";
    // Each byte becomes two hex digits, high nibble first; for example, 0x3c appends "3c".
    for (unsigned char c : raw) (hex += kHex[c >> 4]) += kHex[c & 15];
  }
  ~Ed25519Key() { EVP_PKEY_free(pkey); }
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t sig_len = sizeof sig;
    // Ed25519 signs without a separate digest, hence the null digest here and the one-shot
    // EVP_DigestSign giving 64 bytes.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), sig_len);
  }
};

TEST(UpdateSignatureTest, AcceptsOnlyTheRightKeyAndData) {
  Ed25519Key key, other;
  const std::string data = "#!/bin/sh\necho update\n";
  const std::string sig = key.sign(data);
  std::string sig_hex;
  for (unsigned char c : sig) {
    char buf[3];
    // The signature is written as uppercase hex, and the case adds spaces around it, so hex
    // signatures must be accepted in either case with surrounding whitespace.
    snprintf(buf, sizeof buf, "%02X", c);
    sig_hex += buf;
  }
  struct Case {
    const char* what;
    std::string data, sig, key;
    bool ok;
  };
  const Case cases[] = {
      {"pem key, raw signature", data, sig, key.pem, true},
      {"hex key, hex signature", data, " " + sig_hex + "\n", key.hex, true},
      {"changed data", data + " ", sig, key.pem, false},
      {"other key", data, sig, other.pem, false},
      {"empty key", data, sig, "", false},
      {"short signature", data, sig.substr(0, 63), key.pem, false},
      {"garbage key", data, sig, "not a key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verifyEd25519(c.data, c.sig, c.key).isOk(), c.ok);
  }
}

class RunUpdateTest : public DownloadMethodsTest {
 protected:
  void SetUp() override {
    DownloadMethodsTest::SetUp();
    deps_.updateServer = [] { return server_->url("/files/"); };
    deps_.updatePublicKey = [this] { return key_.pem; };
  }
  // Writes both files that the update fetches: the program and the detached signature that
  // myRunUpdate gets by adding ".sig".
  void publish(const std::string& program, const std::string& signature) {
    writeFileBytes(server_->docroot() + "/up_Veltrsko.exe", program);
    writeFileBytes(server_->docroot() + "/up_Veltrsko.exe.sig", signature);
  }
  std::vector<std::string> tempFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.str()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  Ed25519Key key_;
};

TEST_F(RunUpdateTest, StartsASignedInstallerHiddenWithSlashU) {
  // The program writes its arguments to "<its own path>.ran", so the marker shows that the
  // installer was started and with which arguments.
  const std::string program = "#!/bin/sh\necho \"$@\" > \"$0.ran\"\n";
  publish(program, key_.sign(program));
  MethodTable t = table();
  BridgeResult r = call(t, 84, {});
  EXPECT_EQ(r.kind, BridgeResult::Kind::kEmpty);

  std::vector<std::string> names = tempFiles();
  // Sorting puts the unique "cf5….tmp" file before its ".tmp.exe" companion, because a prefix
  // sorts first.
  ASSERT_GE(names.size(), 2u);
  const std::string& tmp_name = names[0];
  EXPECT_EQ(tmp_name.substr(0, 3), "cf5");
  EXPECT_EQ(tmp_name.substr(tmp_name.size() - 4), ".tmp");
  EXPECT_EQ(names[1], tmp_name + ".exe");
  std::string installer = tmp_.file(names[1]);
  EXPECT_EQ(readFileBytes(installer), program);
  EXPECT_EQ(std::filesystem::file_size(tmp_.file(tmp_name)), 0u);
  std::string marker = installer + ".ran";
  // The program runs detached, so the test polls up to 400 × 50 ms = 20 s for the line it writes.
  for (int i = 0; i < 400 && readFileBytes(marker).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFileBytes(marker), "/u\n");
}

// Each case fails after createUniqueFile, so the folder holds exactly one .tmp file and no
// installer. SetUp then restores deps_, which the prepare steps change.
TEST_F(RunUpdateTest, StartsNothingWithoutAValidSignatureOrA200) {
  const std::string program = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"bad signature", [&] { publish(program, key_.sign(program + "x")); }},
      {"no key setting",
       [&] {
         publish(program, key_.sign(program));
         deps_.updatePublicKey = [] { return std::string(); };
       }},
      {"not found", [&] { deps_.updateServer = [] { return server_->url("/nothing-here/"); }; }},
      {"no signature file",
       [&] {
         publish(program, "");
         std::filesystem::remove(server_->docroot() + "/up_Veltrsko.exe.sig");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    // The lambda captures the loop's folder by reference. The table that uses it is built and
    // called within the same iteration.
    deps_.tempFolder = [&] { return folder.str(); };
    c.prepare();
    bool started = false;
    deps_.startProgram = [&](const std::string&, const std::vector<std::string>&) {
      // The assignment yields true, so the stub reports the program as started while recording
      // that it was asked to start.
      return started = true;
    };
    MethodTable t = table();
    call(t, 84, {});
    EXPECT_FALSE(started);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder.str())) {
      ++files;
      EXPECT_EQ(e.path().extension(), ".tmp");
    }
    EXPECT_EQ(files, 1u);
    SetUp();
  }
}

TEST_F(RunUpdateTest, WithoutServerSettingDoesNothing) {
  deps_.updateServer = [] { return std::string(); };
  MethodTable t = table();
  call(t, 84, {});
  // With an empty server setting, myRunUpdate returns before it creates the unique temporary file,
  // so the folder stays empty.
  EXPECT_TRUE(tempFiles().empty());
}

}  // namespace
}  // namespace veltrisko::bridge
