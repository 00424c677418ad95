/*
 * Checks digests against fixed values, and that reading an error drains OpenSSL's queue.
 */
#include "pkg/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace brisel::crypto {
namespace {

TEST(Crypto, SHA256Hex) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, LastErrorTakesTheQueuedFailure) {
  EXPECT_EQ(LastError("nothing queued")->Text(), "nothing queued");
  // The failed lookup queues an error on this thread for the next call to pick up.
  EXPECT_EQ(EVP_PKEY_CTX_new_from_name(nullptr, "no-such-algorithm", nullptr), nullptr);
  auto err = LastError("fallback");
  EXPECT_NE(err->Text(), "fallback");
  // Getting the fallback again shows that the previous call left nothing queued.
  EXPECT_EQ(LastError("empty again")->Text(), "empty again");
}

}  // namespace
}  // namespace brisel::crypto
