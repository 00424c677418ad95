/*
 * Feeds the public-key and signature parsers files written by the real minisign tool, each passed
 * as Base64 of the whole file. Refusals are provoked by cutting or altering such a file. Refused
 * input must yield an empty result together with one fixed error text, which the tests compare
 * word for word.
 */
#include "apps/desktop/shell/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/shell/updater/tests/update_peers.hpp"

namespace brisel::updater {
namespace {

using testpeers::Base64;
using testpeers::FromBase64;

TEST(MinisignKey, KeyIdReadsAsMinisignPrintsIt) {
  testpeers::SigningKey key;
  std::string error;
  std::optional<PublicKey> parsed = ParsePublicKey(key.pubkey(), &error);
  ASSERT_TRUE(parsed) << error;
  // The first line of the key file names the id.
  std::string file = FromBase64(key.pubkey());
  std::string first = file.substr(0, file.find('\n'));
  EXPECT_EQ(first, "untrusted comment: minisign public key " + KeyIdText(parsed->key_id));
}

TEST(MinisignKey, MalformedKeysAreRefused) {
  testpeers::SigningKey key;
  std::string file = FromBase64(key.pubkey());
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  // After the comment line, 40 Base64 characters hold 30 bytes, too few for a 42-byte key record;
  // changing the first three characters alters the algorithm bytes in front of the key id.
  for (const std::string& bad : {std::string(""), std::string("not base64 !"), Base64("untrusted comment: x\n"),
                                 Base64(key_line),  // the key line alone, not the file
                                 Base64("untrusted comment: x\n" + key_line.substr(0, 40) + "\n"),
                                 Base64("untrusted comment: x\nRUQ" + key_line.substr(3) + "\n")}) {
    std::string error;
    EXPECT_FALSE(ParsePublicKey(bad, &error)) << bad;
    EXPECT_EQ(error, "the update public key is not a minisign public key");
  }
}

TEST(MinisignSignature, FormsAndTrustedComment) {
  testpeers::SigningKey key;
  for (bool prehashed : {true, false}) {
    std::string error;
    std::optional<Signature> sig = ParseSignature(key.Sign("payload", "timestamp:1 file:x", prehashed), &error);
    ASSERT_TRUE(sig) << error;
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:x");
  }
  std::string error;
  // A signature file has four lines, so one that stops after two must be refused.
  EXPECT_FALSE(ParseSignature(Base64("untrusted comment: x\nonly two lines\n"), &error));
  EXPECT_EQ(error, "the update signature is not a minisign signature");
}

}  // namespace
}  // namespace brisel::updater
