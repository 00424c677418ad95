/*
 * Finds or creates the key a device proves itself with, and attaches a proof made with it to
 * outgoing requests. A round trip asks the signer to set the header, the signer uses its cached
 * key or has its store look one up, and the store tries the file, then the keyring. Only a lookup
 * error matching ErrNoDeviceKey lets the store generate a key, and then under a file lock after a
 * second look. Other lookup failures are returned, because a replacement key would cost the device
 * its enrollment. The signer's mutex guards both the cached key and the store.
 */
#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/encoding/base64.hpp"
#include "pkg/encoding/json.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::deviceauth {

namespace errors = brisel::errors;
namespace osx = brisel::osx;
namespace deviceproof = brisel::deviceproof;
using brisel::text::Sprintf;

const error ErrKeyringUnavailable = errors::Sentinel("os keyring unavailable");
const error ErrNoDeviceKey = errors::Sentinel("no device key found");

// Store reaches the keyring for reads and writes through these two variables, so a test can swap
// them; deletion calls keyringDelete directly.
std::function<Result<std::string>(const std::string&, const std::string&)> keyringGet = realKeyringGet;
std::function<error(const std::string&, const std::string&, const std::string&)> keyringSet = realKeyringSet;

namespace {

constexpr const char* kService = "brisel-quorix";
constexpr const char* kAccount = "device-key";

// The newline is appended first so that the whole line goes out in a single write. The result is
// dropped because a failed warning must not fail the key operation.
void warn(const std::string& line) {
  std::string out = line + "\n";
  ssize_t n = ::write(2, out.data(), out.size());
  (void)n;
}

Result<std::string> quorixDir() {
  auto home = osx::HomeDir();
  if (!home.ok()) return errors::Errorf("get home directory: %w", home.err());
  return osx::Join(*home, ".quorix");
}

// Runs `fn` under an exclusive lock on ~/.quorix/device-key.lock.
error withCreationLock(const std::function<error()>& fn) {
  auto dir = quorixDir();
  if (!dir.ok()) return dir.err();
  // The lock file lives in this directory, so the directory has to exist before the lock is
  // opened. An untrusted-path error is passed on unwrapped, like the one in load.
  if (auto err = osx::EnsurePrivateDir(*dir)) {
    return osx::IsUntrusted(err) ? err : errors::Errorf("creating config directory: %w", err);
  }
  // The lock is a local, so it stays in scope until fn has returned and its result is known.
  auto lock = osx::FileLock::Open(osx::Join(*dir, "device-key.lock"), 0600);
  if (!lock) return errors::Errorf("open device key lock: %w", lock.err());
  if (auto err = lock->Lock()) return errors::Errorf("lock device key: %w", err);
  return fn();
}

// Wraps with %w, so callers can still match the cause, for example ErrKeyringUnavailable, through
// errors::Is.
error mintingWouldDeEnroll(const error& err) {
  return errors::Errorf("could not read this device's key, and minting a new one would de-enroll the device: %w", err);
}

}  // namespace

Result<std::string> realKeyringGet(const std::string& service, const std::string& account) {
  // The strings are captured by value because the call runs on its own thread and may still be
  // using them after the wait has timed out and the caller has gone.
  return keyring::CallWithTimeout<Result<std::string>>(
      [service, account](keyring::Keyring& k) { return k.Get(service, account); }, ErrKeyringUnavailable);
}

error realKeyringSet(const std::string& service, const std::string& account, const std::string& value) {
  return keyring::CallWithTimeout<error>(
      [service, account, value](keyring::Keyring& k) { return k.Set(service, account, value); }, ErrKeyringUnavailable);
}

// The outcome is dropped, so resetting a device that has no keyring entry is not an error.
void keyringDelete(const std::string& service, const std::string& account) {
  keyring::CallWithTimeout<error>([service, account](keyring::Keyring& k) { return k.Delete(service, account); },
                                  ErrKeyringUnavailable);
}

Result<std::string> keyPath() {
  auto dir = quorixDir();
  if (!dir.ok()) return dir.err();
  return osx::Join(*dir, "device-key");
}

Result<std::string> encodeKey(const PrivateKey& key) {
  if (!key) return errors::New("private key is nil");
  // With a null pointer here i2d_PrivateKey allocates the buffer itself, which is why it is
  // released with OPENSSL_free after encoding.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) return brisel::crypto::LastError("key cannot be encoded");
  std::string out = brisel::base64::StdEncoding.Encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return out;
}

Result<PrivateKey> decodeKey(std::string_view textv) {
  std::string why;
  auto der = brisel::base64::StdEncoding.Decode(textv, &why);
  if (!der) return errors::Errorf("stored device key is not valid base64: %w", errors::Plain(why));
  // d2i_PrivateKey advances the pointer it is given, so it gets this separate copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // Any EC curve is accepted at this point; a key that is not on P-256 is refused later, when
  // PublicJWK is called.
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der->size()));
  if (pkey == nullptr) return errors::Errorf("stored device key is unreadable: %w", brisel::crypto::LastError("not an EC private key"));
  return deviceproof::AdoptKey(pkey);
}

Result<std::string> PublicKeyJWK(const PrivateKey& key) {
  auto jwk = deviceproof::PublicJWK(key);
  if (!jwk.ok()) return errors::Errorf("deriving public key: %w", jwk.err());
  brisel::json::Object o = brisel::json::Object::Record();
  o.Set("kty", jwk->Kty).Set("crv", jwk->Crv).Set("x", jwk->X).Set("y", jwk->Y);
  return brisel::json::Encode(o, brisel::json::Style::Compact);
}

// Changes to the result kinds matter to LoadOrCreate: ErrNoDeviceKey means that a key may be made,
// anything else means that one may exist. A missing file or one that does not decode leads on to
// the keyring, while an untrusted file ends the lookup.
Result<PrivateKey> Store::load() {
  auto path = keyPath();
  if (!path.ok()) return path.err();
  if (auto data = osx::ReadPrivateFile(*path); data.ok()) {
    auto key = decodeKey(*data);
    if (key.ok()) {
      UsedFallback = true;
      return key;
    }
    // LoadOrCreate can call load twice, so without the flag one bad file would be reported twice.
    if (!warned_) warn(Sprintf("quorix: ignoring unreadable device key file %s: %v", *path, errors::Text(key.err())));
    warned_ = true;
  } else if (osx::IsUntrusted(data.err())) {
    // Neither this key nor a new one: either could sign for someone else's key.
    return data.err();
  }
  auto value = keyringGet(kService, kAccount);
  // A keyring value that does not decode is returned as a plain decoding error, not as
  // ErrNoDeviceKey, so it is never overwritten by a new key.
  if (value.ok()) return decodeKey(*value);
  const error& err = value.err();
  if (errors::Is(err, ErrKeyringUnavailable)) return errors::Errorf("device key store is unavailable: %w", ErrKeyringUnavailable);
  // Either there is no entry or there is no keyring to hold one. Both errors are wrapped, so the
  // caller can match ErrNoDeviceKey and still see which case it was.
  if (errors::Is(err, keyring::ErrNotFound) || errors::Is(err, keyring::ErrNoKeyring)) {
    return errors::Errorf("%w: %w", ErrNoDeviceKey, err);
  }
  return err;  // the keyring is there but the read failed: it may hold a key
}

error Store::save(const PrivateKey& key) {
  auto enc = encodeKey(key);
  if (!enc.ok()) return errors::Errorf("encoding device key: %w", enc.err());
  auto path = keyPath();
  // A null error means that the keyring took the key; any error leads to the file below.
  if (!keyringSet(kService, kAccount, *enc)) {
    UsedFallback = false;
    if (path.ok()) {
      // load reads the file before the keyring, so an old file left here would hide the key just
      // stored.
      if (auto err = osx::RemoveIfExists(*path)) {
        warn(Sprintf("quorix: could not remove superseded device key file %s: %v", *path, errors::Text(err)));
      }
    }
    return nullptr;
  }
  if (!path.ok()) return path.err();
  if (auto err = osx::EnsurePrivateDir(osx::Dir(*path))) {
    return osx::IsUntrusted(err) ? err : errors::Errorf("creating config directory: %w", err);
  }
  if (auto err = osx::WriteFileAtomic(*path, *enc, 0600)) return errors::Errorf("saving device key: %w", err);
  UsedFallback = true;
  return nullptr;
}

Result<PrivateKey> Store::LoadOrCreate() {
  auto key = load();
  if (key.ok()) return key;
  if (!errors::Is(key.err(), ErrNoDeviceKey)) return mintingWouldDeEnroll(key.err());

  // Another process may be making the key right now: look again under the lock and make it
  // only if it is still missing.
  Result<PrivateKey> out = error();
  error lock_err = withCreationLock([&]() -> error {
    // The first look was made without the lock. A process that waited here finds the key its rival
    // has just saved and adopts it.
    auto again = load();
    if (again.ok()) {
      out = std::move(again);
      return nullptr;
    }
    if (!errors::Is(again.err(), ErrNoDeviceKey)) return mintingWouldDeEnroll(again.err());
    auto made = deviceproof::GenerateKey("P-256");
    if (!made.ok()) return errors::Errorf("generating device key: %w", made.err());
    // The key is saved before the lock is released and before it is handed out, so a key that
    // could not be stored is never used.
    if (auto err = save(*made)) return err;
    out = std::move(made);
    return nullptr;
  });
  if (lock_err) return lock_err;
  return out;
}

error Store::Reset() {
  keyringDelete(kService, kAccount);
  auto path = keyPath();
  if (!path.ok()) return path.err();
  if (auto err = osx::RemoveIfExists(*path)) return errors::Errorf("removing device key file: %w", err);
  return nullptr;
}

Result<PrivateKey> Signer::Key() {
  // Held through the whole lookup, so threads that ask at the same time wait and share one key
  // instead of each loading it.
  std::lock_guard<std::mutex> lock(mu);
  if (key) return key;
  auto loaded = store.LoadOrCreate();
  if (loaded.ok()) key = *loaded;
  return loaded;
}

bool Signer::UsedFallback() {
  std::lock_guard<std::mutex> lock(mu);
  return store.UsedFallback;
}

error Signer::Sign(brisel::httpx::Request& req, std::string_view body) {
  // Key takes and releases the mutex itself. Sign must not hold it here, since std::mutex is not
  // recursive.
  auto k = Key();
  if (!k.ok()) return k.err();
  auto token = deviceproof::Generate(*k, req.method, req.url, body, brisel::timefmt::Now());
  if (!token.ok()) return errors::Errorf("signing request: %w", token.err());
  req.header.Set("X-Brisel-Device-Proof", *token);
  return nullptr;
}

std::shared_ptr<Signer> NewSigner() { return std::make_shared<Signer>(); }

Result<brisel::httpx::Response> RoundTripper::RoundTrip(brisel::httpx::Request& req, const brisel::httpx::StreamHandler* stream) {
  if (!Signer) return errors::New("round tripper has no signer");
  // The body is already in memory, so it is sent with exactly the bytes that were hashed.
  if (auto err = Signer->Sign(req, req.body)) return err;
  // The cast gives both branches of the conditional the same pointer type.
  auto base = Base ? Base : std::static_pointer_cast<brisel::httpx::RoundTripper>(brisel::httpx::DefaultClient());
  return base->RoundTrip(req, stream);
}

}  // namespace quorix::deviceauth
