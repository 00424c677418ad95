/*
 * Parses minisign public keys and signatures and checks a downloaded file against them. Both texts
 * arrive as Base64 of a whole small file, whose lines hold Base64 again, so each parser decodes
 * twice and then cuts fixed-size fields out of the raw bytes. VerifySealedFile compares key ids,
 * checks the signature over the file or its hash, and last checks the second signature that covers
 * the trusted comment. Failures come back as text, and an empty text means that all checks passed.
 */
#include "apps/desktop/shell/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brisel::updater {

namespace {

// sodium_init returns 1 when the library was already started, so only a negative result is a
// failure. The static makes the call happen once, even when several threads arrive together.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> FromBase64(const std::string& text) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough; it is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// A final newline adds no extra line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". The parsers rely on this, because they demand an exact line count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The caller must have checked that `from` holds at least `at` + N bytes; nothing is checked here.
template <std::size_t N>
void CopyInto(std::array<std::uint8_t, N>& out, const std::string& from, std::size_t at) {
  std::memcpy(out.data(), from.data() + at, N);
}

}  // namespace

std::string KeyIdText(const std::array<std::uint8_t, 8>& id) {
  // minisign stores the id little-endian and prints it as a number.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, so an id of 34 12 followed by six zero bytes becomes
  // 0000000000001234 and is returned as 1234. An id of all zeros gives "0".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  // As a number: no leading zeros, as minisign itself prints it.
  std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::optional<PublicKey> ParsePublicKey(const std::string& base64_file, std::string* error) {
  auto fail = [&] {
    *error = "the update public key is not a minisign public key";
    return std::nullopt;
  };
  std::optional<std::string> file = FromBase64(base64_file);
  if (!file) return fail();
  std::vector<std::string> lines = Lines(*file);
  if (lines.size() != 2 || !StartsWith(lines[0], "untrusted comment:")) return fail();
  std::optional<std::string> raw = FromBase64(lines[1]);
  // The 42 bytes are a 2-byte algorithm mark, the 8-byte key id at offset 2 and the 32-byte key at
  // offset 10.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail();
  PublicKey key;
  CopyInto(key.key_id, *raw, 2);
  CopyInto(key.key, *raw, 10);
  return key;
}

std::optional<Signature> ParseSignature(const std::string& base64_file, std::string* error) {
  auto fail = [&] {
    *error = "the update signature is not a minisign signature";
    return std::nullopt;
  };
  std::optional<std::string> file = FromBase64(base64_file);
  if (!file) return fail();
  std::vector<std::string> lines = Lines(*file);
  if (lines.size() != 4 || !StartsWith(lines[0], "untrusted comment:") ||
      !StartsWith(lines[2], "trusted comment: ")) {
    return fail();
  }
  std::optional<std::string> raw = FromBase64(lines[1]);
  std::optional<std::string> global = FromBase64(lines[3]);
  // The 74 bytes are a 2-byte algorithm mark, the 8-byte key id at offset 2 and the 64-byte
  // signature at offset 10. The fourth line is a bare 64-byte signature. These sizes are what make
  // the copies below stay in range.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return fail();
  Signature sig;
  std::string algorithm = raw->substr(0, 2);
  // The marks differ only in the case of the second letter: "ED" signs a hash of the file, "Ed"
  // the file itself.
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    *error = "the update signature uses an unknown algorithm";
    return std::nullopt;
  }
  CopyInto(sig.key_id, *raw, 2);
  CopyInto(sig.signature, *raw, 10);
  // Kept without its prefix, since the global signature covers only the text after it.
  sig.trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  CopyInto(sig.global_signature, *global, 0);
  return sig;
}

std::string VerifySealedFile(const PublicKey& key, const std::string& base64_signature, int fd) {
  if (!SodiumReady()) return "the signature library failed to start";
  std::string error;
  std::optional<Signature> sig = ParseSignature(base64_signature, &error);
  if (!sig) return error;
  // Compared before the file is touched, so a signature made with another key is reported with
  // both ids rather than as a mismatch of the file.
  if (sig->key_id != key.key_id) {
    return "the update is signed with another key (key id " + KeyIdText(sig->key_id) + ", expected " +
           KeyIdText(key.key_id) + ")";
  }

  // A file that could shrink under the mapping below would end this process.
  int seals = fcntl(fd, F_GET_SEALS);
  struct stat st{};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0) return "cannot read the downloaded update";
  // Mapped rather than read: Ed25519 over the whole file needs all of it at once, and the mapping
  // shares the memory file's own pages instead of copying them onto the heap.
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = nullptr;
  // mmap refuses a length of zero, so an empty file is checked through a pointer to this byte with
  // size 0.
  static const unsigned char kNothing = 0;
  const unsigned char* bytes = &kNothing;
  if (size > 0) {
    mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return "cannot read the downloaded update: " + std::string(std::strerror(errno));
    bytes = static_cast<const unsigned char*>(mapped);
  }
  int verdict = -1;
  if (sig->prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, size, nullptr, 0);
    verdict = crypto_sign_verify_detached(sig->signature.data(), digest, sizeof digest, key.key.data());
  } else {
    verdict = crypto_sign_verify_detached(sig->signature.data(), bytes, size, key.key.data());
  }
  // Unmapped before the verdict is looked at, so both outcomes release the mapping.
  if (mapped != nullptr) munmap(mapped, size);
  if (verdict != 0) return "the update's signature does not match the downloaded file";

  // The signed message is the 64 raw signature bytes followed directly by the comment, which ties
  // the comment to this one signature.
  std::string signed_part(sig->signature.begin(), sig->signature.end());
  signed_part += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return "the trusted comment of the update's signature does not match its signature";
  }
  return "";
}

}  // namespace brisel::updater
