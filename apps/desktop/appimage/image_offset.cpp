#include "apps/desktop/appimage/image_offset.hpp"

#include <elf.h>

#include <cstring>

namespace brisel::appimage {

std::optional<std::uint64_t> ImageOffset(std::span<const unsigned char> header, std::uint64_t file_size) {
  if (header.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  if (std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB) return std::nullopt;
  Elf64_Ehdr eh;
  std::memcpy(&eh, header.data(), sizeof(eh));
  // A file with 0xff00 sections or more keeps the count elsewhere; the runtime never has that many,
  // and a table that is not there leaves no place to start from.
  if (eh.e_shoff == 0 || eh.e_shnum == 0 || eh.e_shentsize == 0) return std::nullopt;
  const std::uint64_t table = std::uint64_t{eh.e_shentsize} * eh.e_shnum;  // at most 2^32, no overflow
  if (eh.e_shoff > file_size || table > file_size - eh.e_shoff) return std::nullopt;
  const std::uint64_t end = eh.e_shoff + table;
  if (end < sizeof(Elf64_Ehdr)) return std::nullopt;
  return end;
}

}  // namespace brisel::appimage
