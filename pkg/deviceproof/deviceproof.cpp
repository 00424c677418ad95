// Signing with a nonce prepared ahead needs OpenSSL's EC_KEY interface, which has no EVP form.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "pkg/deviceproof/deviceproof.hpp"

#include <pthread.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <memory>

#include "pkg/crypto/crypto.hpp"
#include "pkg/encoding/base64.hpp"
#include "pkg/httpx/url.hpp"
#include "pkg/text/text.hpp"

namespace brisel::deviceproof {

namespace {

constexpr std::size_t kCoordSize = 32;
constexpr std::size_t kPointSize = 1 + 2 * kCoordSize;

// Fetched once: looking the algorithm up on every call (as SHA256() does) costs more than hashing
// a request body, and its lock is shared by every thread that signs.
std::string sha256(std::string_view data) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  }
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string b64url(std::string_view data) { return base64::RawURLEncoding.Encode(data); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The key's curve name as OpenSSL calls it ("prime256v1"), or "" when it has none.
std::string groupName(EVP_PKEY* pkey) {
  char name[80] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  return std::string(name, len);
}

// The header or payload object of a compact JWS, decoded.
Result<nlohmann::json> decodeSegment(std::string_view seg, const char* what) {
  std::string why;
  auto raw = base64::RawURLEncoding.Decode(seg, &why);
  if (!raw) return errors::New(std::string(what) + " is not base64url: " + why);
  nlohmann::json j;
  json::ParseError perr;
  if (!json::ParseNlohmann(*raw, j, &perr)) return errors::New(std::string(what) + " is not JSON: " + perr.message);
  if (!j.is_object()) return errors::New(std::string(what) + " is not a JSON object");
  return j;
}

error fieldError(const encoding::Status& st) { return errors::New(st.message()); }

}  // namespace

Key AdoptKey(EVP_PKEY* pkey) { return Key(pkey, EVP_PKEY_free); }

Result<Key> GenerateKey(const char* curve) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  if (pkey == nullptr) return crypto::LastError("key generation failed");
  return AdoptKey(pkey);
}

std::string HashBody(std::string_view body) { return b64url(sha256(body)); }

namespace {

std::atomic<bool> forked{false};

void noteFork() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
}

// Random bytes drawn a batch at a time per thread (a draw from OpenSSL's generator costs about
// the same for 16 bytes as for a kilobyte); each slice is handed out once and wiped. A process
// made by fork() draws afresh every time, so it never repeats its parent's bytes.
bool randomBytes(unsigned char* out, std::size_t n) {
  struct Batch {
    unsigned char bytes[1024];
    std::size_t used = sizeof bytes;
    ~Batch() { OPENSSL_cleanse(bytes, sizeof bytes); }
  };
  noteFork();
  if (forked.load(std::memory_order_relaxed) || n > sizeof(Batch::bytes)) return RAND_bytes(out, static_cast<int>(n)) == 1;
  thread_local Batch batch;
  if (sizeof batch.bytes - batch.used < n) {
    if (RAND_bytes(batch.bytes, sizeof batch.bytes) != 1) return false;
    batch.used = 0;
  }
  std::memcpy(out, batch.bytes + batch.used, n);
  OPENSSL_cleanse(batch.bytes + batch.used, n);
  batch.used += n;
  return true;
}

}  // namespace

Result<std::string> newNonce() {
  unsigned char buf[16];
  if (!randomBytes(buf, sizeof buf)) return errors::Wrap(crypto::LastError("no random bytes"), "reading random nonce");
  return b64url(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

Result<std::string> canonicalURL(std::string_view url) {
  auto u = httpx::ParseURL(url);
  if (!u.ok()) return errors::Wrap(u.err(), "parsing request url");
  if (u->Scheme.empty() || u->Host.empty()) {
    return errors::New("request url must be absolute", {std::string("url"), std::string(url)});
  }
  std::string out;
  for (char c : u->Scheme + "://" + u->Host) out += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  out += u->Path;
  return out;
}

Result<JWK> PublicJWK(const Key& key) {
  if (!key) return errors::New("public key is nil");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || groupName(key.get()) != SN_X9_62_prime256v1) {
    return errors::New("unsupported curve: only P-256 is accepted");
  }
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
             EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  Bn bx(x), by(y);
  if (!got) return errors::Wrap(crypto::LastError("no public point"), "encoding public key");
  unsigned char point[kPointSize];
  point[0] = 0x04;
  if (BN_bn2binpad(bx.get(), point + 1, kCoordSize) < 0 || BN_bn2binpad(by.get(), point + 1 + kCoordSize, kCoordSize) < 0) {
    return errors::Wrap(crypto::LastError("coordinate too large"), "encoding public key");
  }
  const char* p = reinterpret_cast<const char*>(point);
  return JWK{"P-256", "EC", b64url(std::string_view(p + 1, kCoordSize)), b64url(std::string_view(p + 1 + kCoordSize, kCoordSize))};
}

Result<std::string> decodeCoord(std::string_view textv) {
  std::string why;
  auto raw = base64::RawURLEncoding.Decode(textv, &why);
  if (!raw) return errors::Wrap(errors::New(why), "coordinate is not base64url");
  if (raw->size() != kCoordSize) return errors::New(text::Sprintf("coordinate is %d bytes, expected %d", raw->size(), kCoordSize));
  return *raw;
}

Result<Key> JWK::PublicKey() const {
  if (Kty != "EC") return errors::New(text::Sprintf("unsupported key type %q: only EC is accepted", Kty));
  if (Crv != "P-256") return errors::New(text::Sprintf("unsupported curve %q: only P-256 is accepted", Crv));
  auto x = decodeCoord(X);
  if (!x.ok()) return errors::Wrap(x.err(), "decoding x coordinate");
  auto y = decodeCoord(Y);
  if (!y.ok()) return errors::Wrap(y.err(), "decoding y coordinate");
  std::string point = "\x04" + *x + *y;

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  bool ok = bld != nullptr &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  error err = ok ? nullptr : crypto::LastError("invalid point");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return errors::Wrap(err, "public key is not a point on P-256");
  return AdoptKey(pkey);
}

std::string JWK::Thumbprint() const {
  // Members in lexicographic order, values inserted unchanged, no whitespace (RFC 7638).
  std::string canon = "{\"crv\":\"" + Crv + "\",\"kty\":\"" + Kty + "\",\"x\":\"" + X + "\",\"y\":\"" + Y + "\"}";
  return b64url(sha256(canon));
}

json::Value JWK::ToJSON() const {
  json::Object o = json::Object::Map();
  o.Set("crv", Crv).Set("kty", Kty).Set("x", X).Set("y", Y);
  return o;
}

namespace {

// The encoded header depends on the key alone, and reading the public point out of a key takes
// about as long as signing; a device signs every request with one key, so it is made once per key
// and thread (a cache shared between threads would make every proof touch one lock).
Result<std::string> encodedHeader(const Key& key) {
  struct Cached {
    std::weak_ptr<EVP_PKEY> key;
    std::string header;
  };
  thread_local Cached cached;
  if (auto k = cached.key.lock(); k && k.get() == key.get()) return cached.header;
  auto jwk = PublicJWK(key);
  if (!jwk.ok()) return errors::Wrap(jwk.err(), "deriving public jwk");
  json::Object header = json::Object::Map();
  header.Set("alg", "ES256").Set("typ", "brisel-proof+jwt").Set("jwk", jwk->ToJSON());
  cached.header = b64url(json::Encode(header, json::Style::Compact));
  cached.key = key;
  return cached.header;
}

// What a thread signs with, kept for the last key it signed with: setting up a signing context
// costs more than the signature itself. `ec` is the thread's own copy of a P-256 key, for
// signing with a prepared nonce (null for other curves).
struct Signer {
  std::weak_ptr<EVP_PKEY> key;
  EVP_PKEY_CTX* ctx = nullptr;
  EC_KEY* ec = nullptr;
  ~Signer() { reset(); }
  void reset() {
    EVP_PKEY_CTX_free(ctx);
    EC_KEY_free(ec);
    ctx = nullptr;
    ec = nullptr;
  }
};

Signer& signerFor(const Key& key) {
  thread_local Signer cached;
  if (cached.ctx != nullptr && cached.key.lock().get() == key.get()) return cached;
  cached.reset();
  cached.key = key;
  cached.ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  if (cached.ctx != nullptr && EVP_PKEY_sign_init(cached.ctx) != 1) {
    EVP_PKEY_CTX_free(cached.ctx);
    cached.ctx = nullptr;
  }
  if (cached.ctx != nullptr && groupName(key.get()) == SN_X9_62_prime256v1) {
    if (const EC_KEY* shared = EVP_PKEY_get0_EC_KEY(key.get()); shared != nullptr) cached.ec = EC_KEY_dup(shared);
  }
  ERR_clear_error();
  return cached;
}

// ---- Nonces prepared ahead ----
//
// Most of an ECDSA signature's cost is its nonce: k, and r from the point k*G. Neither depends on
// the key or the message, so a thread may prepare (k^-1, r) while it would otherwise wait, and the
// signature proper is then a few multiplications. Each pair is used once, by the thread that made
// it, and wiped; a process made by fork() never uses one (it would share them with its parent).

struct Prepared {
  BIGNUM* kinv = nullptr;
  BIGNUM* r = nullptr;
};

void wipe(Prepared& p) {
  BN_clear_free(p.kinv);
  BN_clear_free(p.r);
  p = Prepared{};
}

struct NonceStore {
  static constexpr int kCapacity = 4;
  Prepared pairs[kCapacity];
  int count = 0;
  EC_KEY* setupKey = nullptr;  // any P-256 key: the pairs depend on the curve alone
  ~NonceStore() {
    for (int i = 0; i < count; ++i) wipe(pairs[i]);
    EC_KEY_free(setupKey);
  }
};

NonceStore& nonceStore() {
  noteFork();
  thread_local NonceStore store;
  return store;
}

// The calling thread's next prepared pair, if it holds one.
bool takePrepared(Prepared& out) {
  if (forked.load(std::memory_order_relaxed)) return false;
  NonceStore& s = nonceStore();
  if (s.count == 0) return false;
  out = s.pairs[--s.count];
  s.pairs[s.count] = Prepared{};
  return true;
}

}  // namespace

Result<std::string> Generate(const Key& key, std::string_view method, std::string_view url, std::string_view body,
                             const timefmt::Time& now) {
  if (!key) return errors::New("device private key is nil");
  auto header = encodedHeader(key);
  if (!header.ok()) return header.err();
  auto nonce = newNonce();
  if (!nonce.ok()) return nonce.err();
  auto htu = canonicalURL(url);
  if (!htu.ok()) return htu.err();

  std::string htm(method);
  for (auto& c : htm) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  // The claims as a compact JSON object with its keys in byte order, written directly: this runs
  // for every request the proxy forwards.
  std::string claims;
  claims.reserve(160 + htu->size());
  claims += "{\"bh\":";
  json::AppendQuoted(claims, HashBody(body));
  claims += ",\"htm\":";
  json::AppendQuoted(claims, htm);
  claims += ",\"htu\":";
  json::AppendQuoted(claims, *htu);
  claims += ",\"iat\":";
  claims += std::to_string(now.sec);
  claims += ",\"jti\":";
  json::AppendQuoted(claims, *nonce);
  claims += '}';
  std::string input = *header + "." + b64url(claims);

  // ES256: SHA-256 of the input signed with ECDSA, R and S as 32 bytes each (RFC 7518).
  Signer& signer = signerFor(key);
  std::string digest = sha256(input);
  const auto* dgst = reinterpret_cast<const unsigned char*>(digest.data());
  ECDSA_SIG* sig = nullptr;
  if (Prepared p; signer.ec != nullptr && takePrepared(p)) {
    sig = ECDSA_do_sign_ex(dgst, static_cast<int>(digest.size()), p.kinv, p.r, signer.ec);
    wipe(p);
    ERR_clear_error();  // a pair that cannot serve (s = 0) leaves the signature to the usual way
  }
  if (sig == nullptr) {
    unsigned char der[128];
    std::size_t der_len = sizeof der;
    bool ok = signer.ctx != nullptr && EVP_PKEY_sign(signer.ctx, der, &der_len, dgst, digest.size()) == 1;
    if (!ok) return errors::Wrap(crypto::LastError("signing failed"), "signing device proof");
    const unsigned char* p = der;
    sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    if (sig == nullptr) return errors::Wrap(crypto::LastError("unreadable signature"), "signing device proof");
  }
  unsigned char rs[2 * kCoordSize];
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, kCoordSize) >= 0 && BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + kCoordSize, kCoordSize) >= 0;
  ECDSA_SIG_free(sig);
  if (!ok) return errors::Wrap(crypto::LastError("signature too large"), "signing device proof");
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(rs), sizeof rs));
}

bool PrepareNonce() {
  if (forked.load(std::memory_order_relaxed)) return false;
  NonceStore& s = nonceStore();
  if (s.count == NonceStore::kCapacity) return false;
  if (s.setupKey == nullptr) {
    s.setupKey = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (s.setupKey == nullptr || EC_KEY_generate_key(s.setupKey) != 1) {
      EC_KEY_free(s.setupKey);
      s.setupKey = nullptr;
      ERR_clear_error();
      return false;
    }
  }
  Prepared p;
  if (ECDSA_sign_setup(s.setupKey, nullptr, &p.kinv, &p.r) != 1) {
    wipe(p);
    ERR_clear_error();
    return false;
  }
  s.pairs[s.count++] = p;
  return true;
}

int PreparedNonces() { return forked.load(std::memory_order_relaxed) ? 0 : nonceStore().count; }

Result<Verified> Verify(std::string_view token, std::string_view method, std::string_view url, std::string_view body) {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return errors::New("proof is not a compact JWS");
  }
  auto header = decodeSegment(token.substr(0, dot1), "proof header");
  if (!header.ok()) return header.err();
  auto payload = decodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "proof payload");
  if (!payload.ok()) return payload.err();

  std::string alg, typ;
  if (auto st = json::GetString(*header, "alg", alg); !st.ok()) return fieldError(st);
  if (auto st = json::GetString(*header, "typ", typ); !st.ok()) return fieldError(st);
  if (alg != "ES256") return errors::New(text::Sprintf("proof alg is %q, expected \"ES256\"", alg));
  if (typ != "brisel-proof+jwt") return errors::New(text::Sprintf("proof typ is %q, expected \"brisel-proof+jwt\"", typ));
  const nlohmann::json* jwkj = json::FindField(*header, "jwk");
  if (jwkj == nullptr || !jwkj->is_object()) return errors::New("proof header has no jwk");
  Verified v;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"crv", &v.jwk.Crv}, {"kty", &v.jwk.Kty}, {"x", &v.jwk.X}, {"y", &v.jwk.Y}}) {
    if (auto st = json::GetString(*jwkj, key, *out); !st.ok()) return fieldError(st);
  }
  auto pub = v.jwk.PublicKey();
  if (!pub.ok()) return errors::Wrap(pub.err(), "proof jwk");

  std::string sigraw;
  {
    std::string why;
    auto s = base64::RawURLEncoding.Decode(token.substr(dot2 + 1), &why);
    if (!s || s->size() != 2 * kCoordSize) return errors::New("proof signature is not 64 bytes of base64url");
    sigraw = *s;
  }
  const auto* rs = reinterpret_cast<const unsigned char*>(sigraw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(rs, kCoordSize, nullptr);
  BIGNUM* s = BN_bin2bn(rs + kCoordSize, kCoordSize, nullptr);
  unsigned char* der = nullptr;
  int der_len = -1;
  if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    der_len = i2d_ECDSA_SIG(sig, &der);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  std::string_view input = token.substr(0, dot2);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool good = der_len > 0 && md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub->get()) == 1 &&
              EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len), reinterpret_cast<const unsigned char*>(input.data()),
                               input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ERR_clear_error();
  if (!good) return errors::New("proof signature does not verify");

  for (auto [key, out] : {std::pair<const char*, std::string*>{"bh", &v.claims.bh}, {"htm", &v.claims.htm}, {"htu", &v.claims.htu}, {"jti", &v.claims.jti}}) {
    if (auto st = json::GetString(*payload, key, *out); !st.ok()) return fieldError(st);
  }
  if (auto st = json::GetInt64(*payload, "iat", v.claims.iat); !st.ok()) return fieldError(st);

  std::string want_htm(method);
  for (auto& c : want_htm) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  if (v.claims.htm != want_htm) return errors::New(text::Sprintf("proof htm %q does not match method %q", v.claims.htm, want_htm));
  auto want_htu = canonicalURL(url);
  if (!want_htu.ok()) return want_htu.err();
  if (v.claims.htu != *want_htu) return errors::New(text::Sprintf("proof htu %q does not match %q", v.claims.htu, *want_htu));
  if (v.claims.bh != HashBody(body)) return errors::New("proof bh does not match the body");
  return v;
}

}  // namespace brisel::deviceproof
