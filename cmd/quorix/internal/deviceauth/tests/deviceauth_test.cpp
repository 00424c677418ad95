/*
 * Exercises the device key store, the signer and the signing transport against an in-memory
 * keyring and a temporary home directory. The fixture installs both before each test and undoes
 * them afterwards, since HOME, the default keyring and the call limit are shared by the whole
 * process. Tests steer the keyring through its delay and failure settings and then compare public
 * keys, stored entries, files and exact error texts. The last part sends requests to a fake
 * platform and checks the proofs it recorded.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"
#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "pkg/encoding/base64.hpp"
#include "tests/fakes/fake_platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::deviceauth {
namespace {

using namespace std::chrono_literals;
namespace errors = brisel::errors;
namespace deviceproof = brisel::deviceproof;
using brisel::testsupport::TempDir;

// Collects what the code under test writes to standard error.
class StderrCapture {
 public:
  // Keeps a duplicate of descriptor 2 and points the descriptor itself at a file, which also
  // catches output written with a raw write call.
  StderrCapture() : saved_(::dup(2)) {
    file_ = dir_ / "stderr";
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Puts standard error back before reading, so capture ends with the first call.
  std::string Text() {
    restore();
    return dir_.Read("stderr");
  }

 private:
  // Runs from both Text and the destructor. Setting saved_ to -1 makes the second run do nothing,
  // so a closed descriptor is not used again.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  TempDir dir_;
  std::string file_;
  int saved_;
};

class DeviceKeyTest : public ::testing::Test {
 protected:
  // The call limit drops from 3 s to 100 ms so that the time-out cases finish quickly. Delays in
  // these tests are chosen on one side of it or the other: 30 ms passes, 400 ms does not.
  void SetUp() override {
    const char* h = std::getenv("HOME");
    saved_home_ = h ? h : "";
    ::setenv("HOME", home.path().c_str(), 1);
    keys = std::make_shared<keyring::Memory>();
    keyring::SetDefault(keys);
    keyring::SetCallTimeout(100ms);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    // With no default set, the next call to keyring::Default builds a Secret Service keyring
    // again.
    keyring::SetDefault(nullptr);
    keyring::SetCallTimeout(3s);
    keyringGet = realKeyringGet;
    keyringSet = realKeyringSet;
  }

  std::string keyFile() const { return home / ".quorix/device-key"; }
  // Peek skips the delay, the failure and the call count, so looking at the entry does not disturb
  // what a test measures.
  std::optional<std::string> entry() const { return keys->Peek("brisel-quorix", "device-key"); }
  // Wraps ErrNoKeyring, which load treats as proof that no key is stored there, so the store goes
  // on to create one.
  void noKeyring() { keys->SetFailure(errors::Errorf("%w: no session bus", keyring::ErrNoKeyring)); }
  static std::string jwkOf(const PrivateKey& k) { return *PublicKeyJWK(k); }

  TempDir home;
  std::shared_ptr<keyring::Memory> keys;

 private:
  std::string saved_home_;
};

TEST_F(DeviceKeyTest, NewKeyGoesToTheKeyring) {
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_TRUE(key.ok()) << errors::Text(key.err());
  EXPECT_FALSE(store.UsedFallback);
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
  ASSERT_TRUE(entry());
  // The stored text has to be a single line, with no wrapping of the Base64.
  EXPECT_EQ(entry()->find('\n'), std::string::npos);
  EXPECT_EQ(jwkOf(*decodeKey(*entry())), jwkOf(*key));

  // The next store finds it, and makes nothing new.
  Store again;
  auto loaded = again.LoadOrCreate();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(jwkOf(*loaded), jwkOf(*key));
  EXPECT_FALSE(again.UsedFallback);
}

TEST_F(DeviceKeyTest, WithoutAKeyringTheFileIsUsed) {
  noKeyring();
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_TRUE(key.ok()) << errors::Text(key.err());
  EXPECT_TRUE(store.UsedFallback);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home / ".quorix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The file is read first: the keyring is not asked.
  int calls = keys->Calls();
  Store next;
  auto loaded = next.load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(next.UsedFallback);
  EXPECT_EQ(jwkOf(*loaded), jwkOf(*key));
  // An unchanged call count shows that load returned from the file without asking the keyring.
  EXPECT_EQ(keys->Calls(), calls);

  // Once the keyring takes a key, the superseded file goes.
  keys->SetFailure(nullptr);
  // A null error is success, hence ASSERT_FALSE on the calls that return one.
  ASSERT_FALSE(next.save(*loaded));
  EXPECT_FALSE(next.UsedFallback);
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
  EXPECT_TRUE(entry());
}

TEST_F(DeviceKeyTest, UnreadableFileIsSkippedWithAWarning) {
  auto good = deviceproof::GenerateKey();
  ASSERT_FALSE(keys->Set("brisel-quorix", "device-key", *encodeKey(*good)));
  home.Write(".quorix/device-key", "garbage!");
  StderrCapture err;
  Store store;
  auto key = store.LoadOrCreate();
  // Read before the assertions, so that standard error is back in place when they run.
  std::string warned = err.Text();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(jwkOf(*key), jwkOf(*good));
  EXPECT_FALSE(store.UsedFallback);
  // The offset counts from zero: in "garbage!" the first seven characters are in the Base64
  // alphabet and the "!" is at byte 7.
  EXPECT_EQ(warned, "quorix: ignoring unreadable device key file " + keyFile() +
                        ": stored device key is not valid base64: illegal base64 data at input byte 7\n");
}

TEST_F(DeviceKeyTest, AKeyThatMayExistIsNeverReplaced) {
  const std::string lead = "could not read this device's key, and minting a new one would de-enroll the device: ";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // The four cases fail at different steps: a 400 ms delay against the 100 ms limit, a read error,
  // text that is not Base64, and "AAAA", which decodes to three bytes that are no EC key. The last
  // expected text stops before the OpenSSL detail.
  const Case cases[] = {
      {"keyring too slow", [&] { keys->SetDelay(400ms); }, lead + "device key store is unavailable: os keyring unavailable"},
      {"keyring read fails", [&] { keys->SetFailure(errors::New("the collection is locked")); }, lead + "the collection is locked"},
      {"not base64 in the keyring", [&] { (void)keys->Set("brisel-quorix", "device-key", "@@@"); },
       lead + "stored device key is not valid base64: illegal base64 data at input byte 0"},
      {"not a key in the keyring", [&] { (void)keys->Set("brisel-quorix", "device-key", "AAAA"); },
       lead + "stored device key is unreadable: "},
  };
  for (const auto& c : cases) {
    keys = std::make_shared<keyring::Memory>();
    keyring::SetDefault(keys);
    c.setup();
    // Taken after the setup, so it holds the damaged value in the decoding cases and is empty in
    // the other two.
    auto before = entry();
    Store store;
    auto key = store.LoadOrCreate();
    ASSERT_FALSE(key.ok()) << c.name;
    std::string text = errors::Text(key.err());
    // Compares only as many characters as the expected text has, so a case may leave the end of
    // the message open.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name;
    keys->SetDelay(0ms);
    keys->SetFailure(nullptr);
    EXPECT_EQ(entry(), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(keyFile())) << c.name;
  }
  // After a time-out a later call tries again and succeeds.
  keys = std::make_shared<keyring::Memory>();
  keyring::SetDefault(keys);
  keys->SetDelay(400ms);
  // The same signer is used for both calls: the second succeeds only because the first failure was
  // not cached.
  Signer signer;
  EXPECT_TRUE(errors::Is(signer.Key().err(), ErrKeyringUnavailable));
  keys->SetDelay(0ms);
  EXPECT_TRUE(signer.Key().ok());
}

TEST_F(DeviceKeyTest, KeyOnAnotherCurveDecodesButIsRefusedForTheJWK) {
  auto p384 = deviceproof::GenerateKey("P-384");
  // Decoding checks for an EC key, not for its curve, so a P-384 key survives the round trip and
  // fails only when its JWK is built.
  auto back = decodeKey(*encodeKey(*p384));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(errors::Text(PublicKeyJWK(*back).err()), "deriving public key: unsupported curve: only P-256 is accepted");
}

TEST_F(DeviceKeyTest, PublicKeyJWKForm) {
  auto key = deviceproof::GenerateKey();
  auto text = PublicKeyJWK(*key);
  ASSERT_TRUE(text.ok());
  auto jwk = *deviceproof::PublicJWK(*key);
  // Compares the whole text, which fixes the member order and the absence of spaces.
  EXPECT_EQ(*text, R"({"kty":"EC","crv":"P-256","x":")" + jwk.X + R"(","y":")" + jwk.Y + R"("})");
}

TEST_F(DeviceKeyTest, ResetRemovesBoth) {
  // Neither value is a valid key, which shows that Reset deletes without decoding.
  ASSERT_FALSE(keys->Set("brisel-quorix", "device-key", "x"));
  home.Write(".quorix/device-key", "y");
  Store store;
  ASSERT_FALSE(store.Reset());
  EXPECT_FALSE(entry());
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
  ASSERT_FALSE(store.Reset());  // nothing left: still fine

  // A directory that is not empty takes the place of the key file, so its removal has to fail and
  // be reported.
  std::filesystem::create_directories(keyFile() + "/inner");
  auto err = store.Reset();
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Text(err), "removing device key file: remove " + keyFile() + ": is a directory");
}

TEST_F(DeviceKeyTest, NoKeyIsMadeWithoutTheCreationLock) {
  // A directory under the lock's name makes opening the lock fail. The store must then give up
  // before generating or saving anything.
  std::filesystem::create_directories(home / ".quorix/device-key.lock");
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(errors::Text(key.err()), "open device key lock: open " + (home / ".quorix/device-key.lock") + ": is a directory");
  EXPECT_FALSE(entry());
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
}

TEST_F(DeviceKeyTest, ConcurrentCreationEndsWithOneKey) {
  // With 30 ms per keyring call, several threads can find no key before the first one stores its
  // own.
  keys->SetDelay(30ms);  // widens the window between looking and storing
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own Store, so nothing but the lock file keeps them from creating
      // separate keys.
      Store store;
      auto k = store.LoadOrCreate();
      // A failure leaves its error text in the slot, so the comparison below prints the reason.
      got[i] = k.ok() ? jwkOf(*k) : errors::Text(k.err());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, jwkOf(*decodeKey(*entry())));

  // Two processes without any keyring share the fallback file the same way.
  TempDir other_home, runtime;
  brisel::testsupport::RunOptions opts;
  // Both variables that lead to a session bus are neutralised: the address has no value and the
  // runtime directory is an empty one, where a bus socket would otherwise be looked for.
  opts.env = {{"HOME", other_home.path()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt},
              {"XDG_RUNTIME_DIR", runtime.path()}};
  std::vector<std::string> outs(2);
  std::vector<std::thread> procs;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    procs.emplace_back([&, i] { outs[i] = brisel::testsupport::Run({IDENTITY_HELPER, "device-key"}, opts).out; });
  }
  for (auto& p : procs) p.join();
  auto stored = decodeKey(other_home.Read(".quorix/device-key"));
  ASSERT_TRUE(stored.ok());
  // The helper's output is compared with the key in the file, so both processes must have ended up
  // with the stored key, not just with equal ones.
  EXPECT_EQ(outs[0], jwkOf(*stored) + "\n");
  EXPECT_EQ(outs[1], outs[0]);
}

using SignerTest = DeviceKeyTest;

TEST_F(SignerTest, KeyIsCachedAndFailuresAreNot) {
  auto signer = NewSigner();
  auto first = signer->Key();
  ASSERT_TRUE(first.ok());
  int calls = keys->Calls();
  auto second = signer->Key();
  // Equal pointers mean the very same key object, not a second one decoded from the same entry.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(keys->Calls(), calls);
  EXPECT_FALSE(signer->UsedFallback());
}

TEST_F(SignerTest, RoundTripSignsExactlyWhatIsSent) {
  brisel::fakes::FakePlatform fake;
  fake.Script("POST", "/srv/mcp", {{200, R"({"ok":1})"}});
  fake.Script("GET", "/registry/servers", {{200, "[]"}});
  auto signer = NewSigner();
  RoundTripper rt;
  rt.Signer = signer;

  auto post = brisel::httpx::NewRequest(brisel::httpx::Context::Background(), "POST", fake.URL() + "/srv/mcp?session=1",
                                        R"({"jsonrpc":"2.0","id":1})");
  // A proof header that is already present must be replaced, not kept or joined; the loop below
  // looks for its remains.
  post->header.Set("X-Brisel-Device-Proof", "stale-value");
  auto resp = rt.RoundTrip(*post);
  ASSERT_TRUE(resp.ok()) << errors::Text(resp.err());
  EXPECT_EQ(resp->body, R"({"ok":1})");
  auto get = brisel::httpx::NewRequest(brisel::httpx::Context::Background(), "GET", fake.URL() + "/registry/servers");
  ASSERT_TRUE(rt.RoundTrip(*get).ok());

  auto jkt = deviceproof::PublicJWK(*signer->Key())->Thumbprint();
  for (const auto& r : fake.Requests()) {
    EXPECT_TRUE(r.ProofOK()) << r.method << " " << r.path << ": " << r.proof_error;
    EXPECT_EQ(r.proof_jkt, jkt);
    // The GET has an empty body and is expected to carry no Content-Length, while the POST must
    // state its exact size.
    EXPECT_EQ(r.Header("Content-Length"), r.body.empty() ? "" : std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("X-Brisel-Device-Proof").find("stale"), std::string::npos);
  }
  EXPECT_EQ(fake.Requests()[0].body, R"({"jsonrpc":"2.0","id":1})");

  // No key to sign with: nothing is sent.
  keys->SetFailure(errors::New("the collection is locked"));
  RoundTripper broken;
  // A new signer is needed because the first one has its key cached and would not notice the
  // failing keyring.
  broken.Signer = NewSigner();
  // This request still carries the proof from its first trip, and even so it must not go out. The
  // count of two below is the POST and the GET from before.
  auto failed = broken.RoundTrip(*post);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(errors::Text(failed.err()),
            "could not read this device's key, and minting a new one would de-enroll the device: the collection is locked");
  EXPECT_EQ(fake.Requests().size(), 2u);
}

}  // namespace
}  // namespace quorix::deviceauth
