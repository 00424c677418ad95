// A small program for tests that need several processes at once.
//   identity_helper loadvalid <platformURL>   prints the access token LoadValid returns
//   identity_helper device-key                prints the public JWK of the device key
// Failures print "error: <text>" and exit 1.
#include <cstdio>
#include <string>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/deviceauth/deviceauth.hpp"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "loadvalid" && argc == 3) {
    auto c = quorix::auth::LoadValid(brisel::httpx::Context::Background(), argv[2]);
    if (!c.ok()) {
      std::printf("error: %s\n", brisel::errors::Text(c.err()).c_str());
      return 1;
    }
    std::printf("%s\n", c->AccessToken.c_str());
    return 0;
  }
  if (mode == "device-key") {
    quorix::deviceauth::Store store;
    auto key = store.LoadOrCreate();
    if (!key.ok()) {
      std::printf("error: %s\n", brisel::errors::Text(key.err()).c_str());
      return 1;
    }
    std::printf("%s\n", quorix::deviceauth::PublicKeyJWK(*key)->c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: identity_helper loadvalid <platformURL> | device-key\n");
  return 2;
}
