// Device proofs: a compact JWS (ES256) by which a device shows, request by request, that it holds
// its enrolled P-256 key. The token names the request's method, its canonical URL and the SHA-256
// of its body, and carries the public key in its header ("jwk").
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/encoding/json.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/errors/errors.hpp"

namespace brisel::deviceproof {

using errors::error;
template <typename T>
using Result = errors::Result<T>;

// An elliptic-curve key (private, or public only) owned through OpenSSL; null for none.
using Key = std::shared_ptr<EVP_PKEY>;
// Takes ownership of `pkey`.
Key AdoptKey(EVP_PKEY* pkey);
// A new key from the cryptographic random source on the named curve ("P-256", "P-384", ...).
Result<Key> GenerateKey(const char* curve = "P-256");

// The public half of a P-256 key as a JSON Web Key.
struct JWK {
  std::string Crv;  // "P-256"
  std::string Kty;  // "EC"
  std::string X;    // unpadded base64url of the 32-byte big-endian coordinate
  std::string Y;

  // The public key these members describe (verification side).
  Result<Key> PublicKey() const;
  // The RFC 7638 thumbprint ("jkt"): base64url SHA-256 of {"crv","kty","x","y"} without blanks.
  std::string Thumbprint() const;
  // {"crv","kty","x","y"}
  json::Value ToJSON() const;

  friend bool operator==(const JWK&, const JWK&) = default;
};

// A signed proof for one request.
Result<std::string> Generate(const Key& key, std::string_view method, std::string_view url, std::string_view body,
                             const timefmt::Time& now);
Result<JWK> PublicJWK(const Key& key);

// Prepares, on the calling thread, the part of a P-256 signature that depends on neither key nor
// message, so that the thread's next proof costs far less; meant for moments the thread would
// otherwise wait. Holds a few at most: false when it holds enough already (or could not make one).
// Each prepared nonce serves one proof, made on the same thread, and is wiped after it.
bool PrepareNonce();
// How many the calling thread holds.
int PreparedNonces();
// Unpadded base64url of the SHA-256 of the exact body bytes.
std::string HashBody(std::string_view body);

// scheme://host[:port]/decoded-path, scheme and host lower-cased; no query, no fragment.
Result<std::string> canonicalURL(std::string_view url);
// 16 random bytes, unpadded base64url.
Result<std::string> newNonce();
// A 32-byte coordinate from unpadded base64url.
Result<std::string> decodeCoord(std::string_view text);

// ---- Verification ----

struct Claims {
  std::string bh, htm, htu, jti;
  std::int64_t iat = 0;
};

struct Verified {
  JWK jwk;
  Claims claims;
};

// Checks a proof against a request: the header (alg ES256, typ, jwk), the ES256 signature with the
// header's key, and that htm, htu and bh match the method, the canonical URL and the body.
Result<Verified> Verify(std::string_view token, std::string_view method, std::string_view url, std::string_view body);

}  // namespace brisel::deviceproof
