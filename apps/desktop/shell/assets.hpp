#pragma once
// The embedded page: a read-only table of brotli streams keyed by path, and the rule that turns a
// requested path into served bytes and a content type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisel::shell {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-xxxx.js", ...
  const std::uint8_t* data;
  std::size_t size;
};

// Entries sorted by key, as the embedding tool writes them.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;

  const AssetEntry* Find(std::string_view key) const;
};

struct AssetResponse {
  std::string key;  // the table key that answered
  std::string body;
  std::string content_type;
};

std::optional<std::string> BrotliDecompress(const std::uint8_t* data, std::size_t size);

// Percent-escapes decoded; bytes that do not form valid UTF-8 become U+FFFD.
std::string DecodePercent(std::string_view text);

// The content type of served bytes: ".svg" names first, then a known file signature, then the
// name's extension; anything else is the document.
std::string ContentTypeFor(std::string_view name, std::string_view bytes);

// Answers every path: a missing file falls back to "/index.html". Empty only when the table holds
// no usable document at all.
std::optional<AssetResponse> LookupAsset(const AssetTable& table, std::string_view path);

}  // namespace brisel::shell
