#pragma once
// minisign public keys and signatures, checked with libsodium.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace brisel::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // Ed25519 over the BLAKE2b-512 hash of the file rather than the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The key as packaged: Base64 of the two-line public-key file. Nothing, and the reason in
// `error`, when the text is not one.
std::optional<PublicKey> ParsePublicKey(const std::string& base64_file, std::string* error);

// A signature as release manifests carry it: Base64 of the four-line signature file.
// Nothing, and the reason in `error`, when the text is not one.
std::optional<Signature> ParseSignature(const std::string& base64_file, std::string* error);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string KeyIdText(const std::array<std::uint8_t, 8>& id);

// Checks the bytes of `fd`, a memory file sealed against shrinking, against the signature; an
// empty text when it holds, else why not.
std::string VerifySealedFile(const PublicKey& key, const std::string& base64_signature, int fd);

}  // namespace brisel::updater
