// The device's P-256 signing key and the signing of outgoing requests with it.
//
// The key is kept in the OS keyring (service "brisel-quorix", account "device-key") or, where no
// keyring takes it, in ~/.quorix/device-key (0600). A file that exists is read first; a new key
// goes to the keyring first. Key creation is serialised across processes by a lock on
// ~/.quorix/device-key.lock, so two processes that find no key end up with the same one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/deviceproof/deviceproof.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpx/httpx.hpp"

namespace quorix::deviceauth {

using brisel::errors::error;
template <typename T>
using Result = brisel::errors::Result<T>;
using PrivateKey = brisel::deviceproof::Key;

extern const error ErrKeyringUnavailable;  // "os keyring unavailable": a keyring call took too long
extern const error ErrNoDeviceKey;         // "no device key found"

// Keyring seams; they default to realKeyringGet and realKeyringSet.
extern std::function<Result<std::string>(const std::string& service, const std::string& account)> keyringGet;
extern std::function<error(const std::string& service, const std::string& account, const std::string& value)> keyringSet;

// Keyring calls on a thread of their own, waited for at most the keyring call limit (3 s).
Result<std::string> realKeyringGet(const std::string& service, const std::string& account);
error realKeyringSet(const std::string& service, const std::string& account, const std::string& value);
void keyringDelete(const std::string& service, const std::string& account);

class Store {
 public:
  // Set when the key was read from or written to the fallback file; cleared when written to the keyring.
  bool UsedFallback = false;

  // The stored key; a new one is made and stored only when there is none anywhere.
  Result<PrivateKey> LoadOrCreate();
  // Deletes the keyring entry and the fallback file.
  error Reset();

  Result<PrivateKey> load();
  error save(const PrivateKey& key);

 private:
  bool warned_ = false;  // the unreadable-file warning is written once per store
};

// {"kty":"EC","crv":"P-256","x":"...","y":"..."}: the public key as the platform takes it.
Result<std::string> PublicKeyJWK(const PrivateKey& key);
// The stored form: SEC 1 DER in standard Base64, and back.
Result<std::string> encodeKey(const PrivateKey& key);
Result<PrivateKey> decodeKey(std::string_view text);
Result<std::string> keyPath();

class Signer {
 public:
  // The cached key, else LoadOrCreate; a failure is not cached.
  Result<PrivateKey> Key();
  // Sets X-Brisel-Device-Proof for the request's method and URL and these body bytes.
  error Sign(brisel::httpx::Request& req, std::string_view body);
  bool UsedFallback();

 private:
  std::mutex mu;
  PrivateKey key;
  Store store;
};

std::shared_ptr<Signer> NewSigner();

// A transport that signs every request before handing it to Base (the process-wide client when
// empty). A request whose proof cannot be made is not sent.
class RoundTripper final : public brisel::httpx::RoundTripper {
 public:
  std::shared_ptr<brisel::httpx::RoundTripper> Base;
  std::shared_ptr<deviceauth::Signer> Signer;

  Result<brisel::httpx::Response> RoundTrip(brisel::httpx::Request& req,
                                            const brisel::httpx::StreamHandler* stream = nullptr) override;
};

}  // namespace quorix::deviceauth
