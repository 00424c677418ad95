/*
 * Turns bytes into a hex digest, and OpenSSL's per-thread error queue into a single error value.
 */
#include "pkg/crypto/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace brisel::crypto {

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so byte 0xe3 becomes "e3".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

errors::error LastError(const char* fallback) {
  unsigned long code = ERR_get_error();
  // Drops any later entries, so the next failure on this thread is not reported with a stale
  // cause.
  ERR_clear_error();
  if (code == 0) return errors::New(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::New(buf);
}

}  // namespace brisel::crypto
