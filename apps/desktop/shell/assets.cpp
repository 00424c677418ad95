/*
 * Turns a requested page path into the bytes and content type to serve out of a table of brotli
 * streams. LookupAsset drives the rest: it decodes the path, tries a short list of keys through
 * AssetTable::Find, decompresses the hit and types it from its key and decoded bytes. A missing
 * key or a stream that will not decompress just moves the search on to the next key. Nothing is
 * cached, so every request decompresses again.
 */
#include "apps/desktop/shell/assets.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <array>

namespace brisel::shell {

const AssetEntry* AssetTable::Find(std::string_view key) const {
  // Binary search, so the entries must stay in ascending key order; in an unsorted table, keys
  // that are present can look missing. lower_bound gives the first key not less than the wanted
  // one, hence the equality test that follows.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> BrotliDecompress(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All the input is handed over at once, so only a full output chunk keeps the loop going. A
  // request for more input means a cut-off stream; it ends the loop and counts as a failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end make it unusable too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

}  // namespace

std::string DecodePercent(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits inside the text: "%41" becomes "A", while "%4" and "%zz" are
    // kept as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Decoded escapes can be arbitrary bytes. The repaired text is a new allocation owned here, so
  // it is copied and then freed with g_free.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string ContentTypeFor(std::string_view name, std::string_view bytes) {
  if (EndsWith(name, ".svg")) return "image/svg+xml";
  if (StartsWith(bytes, "wOF2") || StartsWith(bytes, "wOFF")) return "application/font-woff";
  if (StartsWith(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(bytes, "\xff\xd8\xff")) return "image/jpeg";
  if (StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a")) return "image/gif";
  if (EndsWith(name, ".html")) return "text/html";
  if (EndsWith(name, ".js")) return "text/javascript";
  if (EndsWith(name, ".css")) return "text/css";
  return "text/html";
}

std::optional<AssetResponse> LookupAsset(const AssetTable& table, std::string_view path) {
  std::string_view trimmed = path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string decoded = DecodePercent(trimmed);
  std::string name;
  if (decoded.empty()) {
    name = "index.html";
  } else {
    name = decoded[0] == '/' ? decoded.substr(1) : decoded;
  }
  // For "/chat/" one trailing slash has been dropped, and the keys tried are "/chat",
  // "/chat.html", "/chat/index.html" and "/index.html", in that order.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    const AssetEntry* entry = table.Find(key);
    if (entry == nullptr) continue;
    std::optional<std::string> body = BrotliDecompress(entry->data, entry->size);
    if (!body) continue;
    // The type follows the file actually served, so a missing script never gets the document
    // typed as a script.
    std::string type = ContentTypeFor(key, *body);
    return AssetResponse{key, std::move(*body), std::move(type)};
  }
  return std::nullopt;
}

}  // namespace brisel::shell
