#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace brisel::appimage {

// The size of the ELF header that ImageOffset reads.
inline constexpr std::size_t kElfHeaderSize = 64;

// Where the filesystem image starts in a self-mounting image file: right after the runtime's ELF
// section header table (e_shoff + e_shentsize * e_shnum). `header` is the file's first bytes,
// `file_size` its length. Nothing for a file that is not a little-endian 64-bit ELF or whose
// table would end past the file.
std::optional<std::uint64_t> ImageOffset(std::span<const unsigned char> header, std::uint64_t file_size);

}  // namespace brisel::appimage
