// Runs against the real keyring of the session: SecretService.* under with_secret_service.sh
// (gnome-keyring on a private bus), NoKeyring.* under without_keyring.sh (no bus at all) and
// on_bare_bus.sh (a bus without any Secret Service).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"
#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quorix::deviceauth {
namespace {

using namespace std::chrono_literals;
namespace errors = brisel::errors;
using brisel::testsupport::TempDir;

// Moves only HOME to a temporary directory and leaves the default keyring alone, so the store
// talks to whatever the session offers. Files are separate for each test but keyring entries are
// not, which is why the device key tests reset the store when they are done.
class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    saved_home_ = h ? h : "";
    ::setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  // Runs the secret-tool command as an independent view of the keyring. The input goes to its
  // standard input, where the store command reads the secret, so the secret does not appear among
  // the arguments.
  static brisel::testsupport::RunResult secretTool(std::vector<std::string> args, std::string input = {}) {
    std::vector<std::string> argv{"secret-tool"};
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(std::move(a));
    brisel::testsupport::RunOptions opts;
    opts.input = std::move(input);
    return brisel::testsupport::Run(argv, opts);
  }

  std::string keyFile() const { return home / ".quorix/device-key"; }
  TempDir home;

 private:
  std::string saved_home_;
};

using SecretService = RealKeyring;

// Calls the keyring directly, without Store or the call limit, under a service name of its own
// that does not touch the device key.
TEST_F(SecretService, ItemsAreStoredFoundReplacedAndDeleted) {
  auto ring = keyring::NewSecretService();
  EXPECT_TRUE(errors::Is(ring->Get("quorix-test", "nobody").err(), keyring::ErrNotFound));
  ASSERT_FALSE(ring->Set("quorix-test", "ann", "first"));
  // The second Set under the same service and user must replace the first value. The search below
  // then has to find one item, not two.
  ASSERT_FALSE(ring->Set("quorix-test", "ann", "second"));
  auto got = ring->Get("quorix-test", "ann");
  ASSERT_TRUE(got.ok()) << errors::Text(got.err());
  EXPECT_EQ(*got, "second");
  auto search = secretTool({"search", "--all", "service", "quorix-test", "username", "ann"});
  // One item, labelled the usual way, with exactly the two attributes.
  EXPECT_EQ(search.out.find("label = Password for 'ann' on 'quorix-test'"), search.out.find("label = "));
  // The comparison above would also hold if neither text were found, as both searches would give
  // npos. This line rules that out.
  EXPECT_NE(search.out.find("label = Password for 'ann' on 'quorix-test'"), std::string::npos) << search.out << search.err;
  // Searches again from one character past the first label; npos means there is no second item.
  EXPECT_EQ(search.out.find("label = ", search.out.find("label = ") + 1), std::string::npos) << search.out;
  EXPECT_EQ(search.out.find("xdg:schema"), std::string::npos) << search.out;
  ASSERT_FALSE(ring->Delete("quorix-test", "ann"));
  EXPECT_TRUE(errors::Is(ring->Get("quorix-test", "ann").err(), keyring::ErrNotFound));
}

TEST_F(SecretService, DeviceKeyLivesInTheKeyring) {
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_TRUE(key.ok()) << errors::Text(key.err());
  EXPECT_FALSE(store.UsedFallback);
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
  // The account is stored under the attribute "username", so that is the name an outside lookup
  // has to use.
  auto lookup = secretTool({"lookup", "service", "brisel-quorix", "username", "device-key"});
  EXPECT_EQ(lookup.status, 0) << lookup.err;
  // Exact equality shows that the entry is the Base64 text itself, with nothing wrapped around it.
  EXPECT_EQ(lookup.out, *encodeKey(*key));

  Store again;
  auto loaded = again.LoadOrCreate();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*PublicKeyJWK(*loaded), *PublicKeyJWK(*key));

  ASSERT_FALSE(again.Reset());
  // A lookup that finds nothing exits with a status other than zero, which shows that Reset really
  // removed the entry.
  EXPECT_NE(secretTool({"lookup", "service", "brisel-quorix", "username", "device-key"}).status, 0);
}

TEST_F(SecretService, KeyStoredByAnotherToolIsUsed) {
  Store maker;
  auto key = maker.LoadOrCreate();
  ASSERT_TRUE(key.ok());
  // The encoded key is kept before Reset, so the same key can be put back by the other tool.
  std::string stored = *encodeKey(*key);
  ASSERT_FALSE(maker.Reset());
  // The label differs from the one the keyring code writes, so the entry can be found only by its
  // service and username attributes.
  auto st = secretTool({"store", "--label=elsewhere", "service", "brisel-quorix", "username", "device-key"}, stored);
  ASSERT_EQ(st.status, 0) << st.err;
  Store store;
  auto loaded = store.LoadOrCreate();
  ASSERT_TRUE(loaded.ok()) << errors::Text(loaded.err());
  EXPECT_EQ(*PublicKeyJWK(*loaded), *PublicKeyJWK(*key));
  // Removes the entry from the shared keyring, so a later test does not load this key.
  ASSERT_FALSE(store.Reset());
}

TEST_F(SecretService, AgentSecret) {
  ASSERT_FALSE(auth::SaveAgentSecret("client-9", "s3cret value"));
  // Agent secrets use the service "quorix-agent", apart from the device key's "brisel-quorix",
  // with the client id as user name.
  auto lookup = secretTool({"lookup", "service", "quorix-agent", "username", "client-9"});
  EXPECT_EQ(lookup.out, "s3cret value");
  auto got = auth::LoadAgentSecret("client-9");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "s3cret value");
  // An unknown client must give ErrNotFound, which is distinct from having no keyring at all.
  EXPECT_TRUE(errors::Is(auth::LoadAgentSecret("client-unknown").err(), keyring::ErrNotFound));
}

using NoKeyring = RealKeyring;

TEST_F(NoKeyring, IsToldApartAndAnswersAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto got = keyring::NewSecretService()->Get("brisel-quorix", "device-key");
  // The bound is below the 3 s default call limit, so an absent keyring has to be recognised and
  // not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(got.ok());
  // Store depends on this error: with ErrNoKeyring it may create a key and use the file, while an
  // unrecognised error would make it refuse.
  EXPECT_TRUE(errors::Is(got.err(), keyring::ErrNoKeyring)) << errors::Text(got.err());
  EXPECT_TRUE(errors::Is(auth::LoadAgentSecret("client-9").err(), keyring::ErrNoKeyring));
}

TEST_F(NoKeyring, DeviceKeyFallsBackToTheFile) {
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_TRUE(key.ok()) << errors::Text(key.err());
  EXPECT_TRUE(store.UsedFallback);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the same text the keyring would, with no newline at the end.
  EXPECT_EQ(home.Read(".quorix/device-key"), *encodeKey(*key));

  // A new signer starts with an empty cache, so its key has to come from the file written above.
  Signer signer;
  auto again = signer.Key();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(signer.UsedFallback());
  EXPECT_EQ(*PublicKeyJWK(*again), *PublicKeyJWK(*key));
}

}  // namespace
}  // namespace quorix::deviceauth
