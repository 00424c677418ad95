// The platform's identity endpoints for a signed-in user, kept in memory on a FakePlatform:
// authenticator factors, one-time challenges, the device keys enrolled with them, and the session
// exchange that mints a dashboard link. Every route wants "Authorization: Bearer <token>" (the
// given token, or any when none is given) and answers 401 otherwise.
//
//   brisel::fakes::FakePlatform fake;
//   brisel::fakes::FakeIdentity identity(fake, {.code = "123456", .access_token = "at-1"});
//   ... `quorix device enroll` against fake.URL() ...
//   identity.Devices()  // the keys enrolled so far, with the thumbprint of each public key
//
// Routes: POST /v1/identity/mfa/enroll, POST /v1/identity/mfa/challenge, POST /v1/identity/devices
// (201; 400 for an unknown or used challenge or a bad key, 403 for a wrong code),
// GET /v1/identity/devices, DELETE /v1/identity/devices/<id> (204, or 404 for an unknown id),
// POST /v1/identity/session-exchange.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.hpp"

namespace brisel::fakes {

class FakeIdentity {
 public:
  struct Options {
    std::string code = "123456";  // the authenticator code that confirms a challenge
    std::string access_token;     // the only bearer token accepted; empty: any
  };

  struct Device {
    std::string id, device_id, jkt, name, status, last_used_at, created_at;
    std::string public_key_jwk;  // as enrolled
  };

  FakeIdentity(FakePlatform& fake, Options options);
  explicit FakeIdentity(FakePlatform& fake) : FakeIdentity(fake, Options{}) {}
  ~FakeIdentity();
  FakeIdentity(const FakeIdentity&) = delete;
  FakeIdentity& operator=(const FakeIdentity&) = delete;

  // A factor set up before the test, so a challenge for it can be made without enrolment.
  void AddFactor(const std::string& factor_id);
  // A device key registered before the test.
  void AddDevice(Device d);
  std::vector<Device> Devices() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brisel::fakes
