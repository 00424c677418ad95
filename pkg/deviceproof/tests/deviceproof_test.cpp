/*
 * Exercises device proofs from key to checked token. Most tests make a key with p256(), sign a
 * request with Generate and pass the token back to Verify, while others take the token apart with
 * split() and segment() to compare its exact bytes. Prepared nonces are held per thread and
 * outlive a single test, so the test that counts them starts from what its thread already holds.
 * Tables of failing inputs pin the error texts, so rewording a message means changing it here too.
 * The last proof test hands tokens to an external Python script instead of Verify.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "pkg/deviceproof/deviceproof.hpp"
#include "pkg/encoding/base64.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace brisel::deviceproof {
namespace {

Key p256() {
  auto k = GenerateKey("P-256");
  EXPECT_TRUE(k.ok());
  return *k;
}

// Cuts at each dot and keeps empty pieces, so "a.b" gives two parts. On the last piece `dot` is
// npos, and substr clamps the huge length to the end of the token.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The text must be valid unpadded base64url, since the optional is dereferenced without a check.
std::string segment(const std::string& b64) { return *base64::RawURLEncoding.Decode(b64); }

TEST(ProofGenerate, HeaderAndClaimsAreExact) {
  Key key = p256();
  auto jwk = PublicJWK(key);
  ASSERT_TRUE(jwk.ok());
  EXPECT_EQ(jwk->Crv, "P-256");
  EXPECT_EQ(jwk->Kty, "EC");
  // 32 bytes are ten groups of three and two bytes over: 40 + 3 = 43 characters without padding.
  EXPECT_EQ(jwk->X.size(), 43u);
  EXPECT_EQ(jwk->Y.size(), 43u);

  // The nanoseconds are there to show that iat keeps whole seconds only.
  timefmt::Time now = timefmt::Unix(1700000000, 123456789);
  auto token = Generate(key, "post", "HTTPS://GW.Example.COM:8443/Srv/MCP?q=1#frag", R"({"a":1})", now);
  ASSERT_TRUE(token.ok()) << errors::Text(token.err());
  auto parts = split(*token);
  ASSERT_EQ(parts.size(), 3u);
  // Compared as text rather than as parsed JSON, so member order and the absence of blanks are
  // part of what is checked.
  EXPECT_EQ(segment(parts[0]), R"({"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" + jwk->X + R"(","y":")" + jwk->Y +
                                   R"("},"typ":"brisel-proof+jwt"})");
  auto claims = nlohmann::json::parse(segment(parts[1]));
  // The jti is random, so it is read from the token first and then spliced into the expected text
  // below.
  std::string jti = claims["jti"];
  EXPECT_EQ(jti.size(), 22u);
  EXPECT_EQ(segment(parts[1]), R"({"bh":")" + HashBody(R"({"a":1})") + R"(","htm":"POST","htu":"https://gw.example.com:8443/Srv/MCP","iat":1700000000,"jti":")" +
                                   jti + R"("})");
  EXPECT_EQ(base64::RawURLEncoding.Decode(parts[2])->size(), 64u);  // raw r||s

  // The request is given in its canonical spelling here, while the proof was made from "post" and
  // a mixed-case URL with query and fragment.
  auto v = Verify(*token, "POST", "https://gw.example.com:8443/Srv/MCP", R"({"a":1})");
  ASSERT_TRUE(v.ok()) << errors::Text(v.err());
  EXPECT_EQ(v->jwk, *jwk);
  EXPECT_EQ(v->claims.iat, 1700000000);
}

TEST(ProofGenerate, FreshNonceEveryTime) {
  Key key = p256();
  auto now = timefmt::Now();
  auto a = Generate(key, "GET", "http://h/x", "", now);
  auto b = Generate(key, "GET", "http://h/x", "", now);
  ASSERT_TRUE(a.ok() && b.ok());
  auto pa = split(*a), pb = split(*b);
  // With the same key, request and time, only the jti can make the claims differ.
  EXPECT_NE(pa[1], pb[1]);
  EXPECT_NE(pa[2], pb[2]);
}

// Keys used in turn, from several threads, and a key made after another was freed: each proof
// carries and is signed by the key it was made with.
TEST(ProofGenerate, EachProofCarriesItsOwnKey) {
  auto check = [](const Key& key) {
    auto token = Generate(key, "POST", "http://h/x", "b", timefmt::Now());
    ASSERT_TRUE(token.ok());
    auto v = Verify(*token, "POST", "http://h/x", "b");
    ASSERT_TRUE(v.ok()) << errors::Text(v.err());
    EXPECT_EQ(v->jwk, *PublicJWK(key));
  };
  Key a = p256(), b = p256();
  check(a);
  check(b);
  check(a);
  // The second thread uses the keys in the opposite order, beginning with the one the main thread
  // did not use last. It borrows `a` and `b` by reference, so it must be joined before they go out
  // of scope.
  std::thread other([&] {
    check(b);
    check(a);
  });
  other.join();
  // Each key is freed at the end of its round, so the next may get the same address; anything
  // remembered by address alone would then put the old public key into the proof.
  for (int i = 0; i < 3; ++i) {
    Key fresh = p256();  // may reuse the freed key's memory
    check(fresh);
  }
}

// Nonces come from random bytes drawn in batches: none repeats across several batches.
TEST(ProofGenerate, NoncesNeverRepeatAcrossBatches) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto n = newNonce();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->size(), 22u);
    EXPECT_TRUE(seen.insert(*n).second) << "nonce " << i << " repeated";
  }
}

// A nonce prepared ahead serves exactly one proof, on the thread that prepared it: the proofs
// verify, no two share r (a reused nonce would give the key away), and keys in turn are fine
// (the prepared part depends on the curve alone).
TEST(ProofGenerate, PreparedNoncesServeOneProofEach) {
  Key a = p256(), b = p256();
  // Earlier tests on this thread may have left prepared nonces, so counting starts from those.
  // PrepareNonce ends the loop by returning false, either when full or on failure; the assertion
  // on `held` rules out that none was made.
  int held = PreparedNonces();
  while (PrepareNonce()) ++held;
  ASSERT_GT(held, 0);
  EXPECT_EQ(PreparedNonces(), held);
  // A new thread starts with none, whatever this one holds.
  std::thread([] { EXPECT_EQ(PreparedNonces(), 0); }).join();

  std::set<std::string> rs;
  // With 4 held, 6 proofs are made: the count falls to 3, 2, 1, 0 and then stays at 0 for the last
  // two, which is why the expected value below is clamped.
  const int proofs = held + 2;  // the last ones without a prepared nonce
  for (int i = 0; i < proofs; ++i) {
    const Key& key = i % 2 == 0 ? a : b;
    auto token = Generate(key, "POST", "http://h/x", "b", timefmt::Now());
    ASSERT_TRUE(token.ok()) << errors::Text(token.err());
    auto v = Verify(*token, "POST", "http://h/x", "b");
    ASSERT_TRUE(v.ok()) << "proof " << i << ": " << errors::Text(v.err());
    EXPECT_EQ(v->jwk, *PublicJWK(key));
    // The signature is r followed by s, 32 bytes each, so the first half is r. A repeated r would
    // leave the set smaller than the number of proofs.
    rs.insert(segment(split(*token)[2]).substr(0, 32));
    EXPECT_EQ(PreparedNonces(), std::max(held - i - 1, 0));
  }
  EXPECT_EQ(rs.size(), static_cast<std::size_t>(proofs));
}

TEST(ProofHashBody, EmptyAndExactBytes) {
  EXPECT_EQ(HashBody(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(HashBody("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // A trailing newline counts: the body is hashed as it is, without trimming.
  EXPECT_NE(HashBody("abc"), HashBody("abc\n"));
}

TEST(ProofCanonicalURL, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Escapes in the path are decoded, so %2F becomes a plain slash. User info is dropped, an
  // explicit port stays even when it is the scheme's default, and a bare host gets no trailing
  // slash.
  const Case cases[] = {
      {"HTTPS://GW.Example.COM:8443/Mixed/Path?q=1#frag", "https://gw.example.com:8443/Mixed/Path"},
      {"http://h/a%20b/c%2Fd", "http://h/a b/c/d"},
      {"http://h", "http://h"},
      {"http://user:pw@h:80/x", "http://h:80/x"},
  };
  for (const auto& c : cases) {
    auto got = canonicalURL(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  auto bare = canonicalURL("/only/a/path");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(errors::Text(bare.err()), "request url must be absolute");
  // Attributes come as a flat list of alternating keys and values, so one pair makes two entries.
  auto attrs = errors::AttrsOf(bare.err());
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(attrs[0]), "url");
  EXPECT_EQ(std::any_cast<std::string>(attrs[1]), "/only/a/path");
  auto bad = canonicalURL("http://h/%zz");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::Text(bad.err()), R"(parsing request url: parse "http://h/%zz": invalid URL escape "%zz")");
}

TEST(ProofGenerate, KeyFailures) {
  auto p384 = GenerateKey("P-384");
  ASSERT_TRUE(p384.ok());
  auto now = timefmt::Now();
  struct Case {
    Result<std::string> got;
    const char* want;
  };
  // Each row breaks one thing and keeps the other arguments valid, so the message shows which
  // check fired.
  const Case cases[] = {
      {Generate(nullptr, "GET", "http://h/", "", now), "device private key is nil"},
      {Generate(*p384, "GET", "http://h/", "", now), "deriving public jwk: unsupported curve: only P-256 is accepted"},
      {Generate(p256(), "GET", "/x", "", now), "request url must be absolute"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.want;
    EXPECT_EQ(errors::Text(c.got.err()), c.want);
  }
  EXPECT_EQ(errors::Text(PublicJWK(nullptr).err()), "public key is nil");
}

TEST(ProofJWK, PublicKeyAndItsFailures) {
  Key key = p256();
  JWK good = *PublicJWK(key);
  auto pub = good.PublicKey();
  ASSERT_TRUE(pub.ok()) << errors::Text(pub.err());
  EXPECT_EQ(*PublicJWK(*pub), good);  // the way back gives the same members

  // Changes a copy of the good key, so each case differs from it in one member only.
  auto with = [&](auto change) {
    JWK j = good;
    change(j);
    return j;
  };
  // 31 bytes encode to valid base64url, so this gets past decoding and fails on the length check.
  std::string short_coord = base64::RawURLEncoding.Encode(std::string(31, '\x01'));
  // Only a prefix is compared, because the off-curve message continues with further detail after
  // its colon.
  struct Case {
    JWK jwk;
    std::string want_prefix;
  };
  // In "not base64!" the blank at offset 3 is the first bad character. Setting Y to X gives a
  // well-formed coordinate that is off the curve: at most three x values satisfy the equation with
  // y = x, so a random key practically never hits one.
  const Case cases[] = {
      {with([](JWK& j) { j.Kty = "RSA"; }), R"(unsupported key type "RSA": only EC is accepted)"},
      {with([](JWK& j) { j.Crv = "P-384"; }), R"(unsupported curve "P-384": only P-256 is accepted)"},
      {with([](JWK& j) { j.X = "not base64!"; }), "decoding x coordinate: coordinate is not base64url: illegal base64 data at input byte 3"},
      {with([&](JWK& j) { j.Y = short_coord; }), "decoding y coordinate: coordinate is 31 bytes, expected 32"},
      {with([&](JWK& j) { j.Y = j.X; }), "public key is not a point on P-256: "},
  };
  for (const auto& c : cases) {
    auto got = c.jwk.PublicKey();
    ASSERT_FALSE(got.ok()) << c.want_prefix;
    EXPECT_EQ(errors::Text(got.err()).substr(0, c.want_prefix.size()), c.want_prefix);
  }
}

TEST(ProofVerify, RejectsWhatDoesNotMatch) {
  Key key = p256();
  auto token = *Generate(key, "POST", "http://h:1/a", "body", timefmt::Now());
  ASSERT_TRUE(Verify(token, "POST", "http://h:1/a", "body").ok());
  struct Case {
    std::string token, method, url, body, want;
  };
  std::string tampered = token;
  // Swapping in 'A' or 'B' always changes the character yet keeps it decodable, so the failure
  // comes from the signature check. The very last character would not do: 64 bytes take 86
  // characters, and the last one carries just two significant bits.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {token, "POST", "http://h:1/a", "body2", "proof bh does not match the body"},
      {token, "PUT", "http://h:1/a", "body", R"(proof htm "POST" does not match method "PUT")"},
      {token, "POST", "http://h:1/b", "body", R"(proof htu "http://h:1/a" does not match "http://h:1/b")"},
      {tampered, "POST", "http://h:1/a", "body", "proof signature does not verify"},
      {"a.b", "POST", "http://h:1/a", "body", "proof is not a compact JWS"},
  };
  for (const auto& c : cases) {
    auto v = Verify(c.token, c.method, c.url, c.body);
    ASSERT_FALSE(v.ok()) << c.want;
    EXPECT_EQ(errors::Text(v.err()), c.want);
  }
}

// The proof checked by other people's code: PyJWT and python3-cryptography from Debian.
TEST(ProofGenerate, VerifiesWithAnIndependentImplementation) {
  testsupport::TempDir dir;
  Key key = p256();
  struct Case {
    const char* method;
    const char* url;
    std::string body;
  };
  // The last body needs its explicit length of 9, because it begins with a NUL byte that would end
  // a C string at once.
  const Case cases[] = {
      {"post", "https://GW.Example:8443/Srv%20One/mcp?x=1#f", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"GET", "http://127.0.0.1:7777/registry/me/servers", ""},
      {"DELETE", "https://platform.example/api/v1/identity/devices/k1", std::string("\x00\xff binary", 9)},
  };
  for (const auto& c : cases) {
    auto token = Generate(key, c.method, c.url, c.body, timefmt::Now());
    ASSERT_TRUE(token.ok());
    // The body goes through a file since a command-line argument cannot carry NUL bytes.
    dir.Write("body", c.body);
    auto thumb = PublicJWK(key)->Thumbprint();
    // The script gets the method and URL as the caller wrote them, not in canonical form.
    auto r = testsupport::Run({"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/verify_proof.py", *token, c.method, c.url,
                               dir / "body", thumb});
    EXPECT_EQ(r.status, 0) << c.url << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
  }
}

}  // namespace
}  // namespace brisel::deviceproof
