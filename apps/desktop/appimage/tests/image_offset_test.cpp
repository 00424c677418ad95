/*
 * Checks ImageOffset, which takes the leading bytes of an ELF file and the file's size and yields
 * the end of the section header table, where an appended image would start, or nullopt. Header
 * builds 64-byte headers in memory for a table of good and refused inputs. A second test feeds in
 * the running test binary's own header, so a file written by a real linker is covered too.
 */
#include "apps/desktop/appimage/image_offset.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

namespace {

using brisel::appimage::ImageOffset;

std::vector<unsigned char> Header(std::uint64_t shoff, std::uint16_t shentsize, std::uint16_t shnum) {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[8] = 'A';  // the image type's mark lies in the padding and changes nothing
  eh.e_ident[9] = 'I';
  eh.e_ident[10] = 2;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shoff = shoff;
  eh.e_shentsize = shentsize;
  eh.e_shnum = shnum;
  // The struct is copied in the host's byte order, so the bytes agree with ELFDATA2LSB only on a
  // little-endian machine.
  std::vector<unsigned char> out(sizeof eh);
  std::memcpy(out.data(), &eh, sizeof eh);
  return out;
}

TEST(ImageOffset, EndOfTheSectionHeaderTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<unsigned char> header;
    std::uint64_t file_size;
    std::optional<std::uint64_t> want;
  };
  auto with = [](std::vector<unsigned char> h, std::size_t at, unsigned char v) {
    h[at] = v;
    return h;
  };
  const std::vector<unsigned char> full = Header(30000, 64, 29);
  // The good table ends at 30000 + 64 * 29 = 31856; a file of 31792 bytes is one entry too short.
  // In the 2^64 case a wrapped sum would be 4294836214, which looks like it fits the file. The
  // short header stops at byte 40, just where e_shoff begins.
  const std::vector<Case> cases = {
      {"image after the table", Header(30000, 64, 29), 900000, 30000 + 64 * 29},
      {"table ends at the end of the file (no image)", Header(30000, 64, 29), 30000 + 64 * 29, 30000 + 64 * 29},
      {"table runs past the file", Header(30000, 64, 29), 30000 + 64 * 28, std::nullopt},
      {"table starts past the file", Header(900001, 64, 1), 900000, std::nullopt},
      {"no table", Header(0, 64, 0), 900000, std::nullopt},
      {"count kept elsewhere", Header(30000, 64, 0), 900000, std::nullopt},
      {"entry size zero", Header(30000, 0, 29), 900000, std::nullopt},
      {"end would pass 2^64", Header(kMax - 10, 0xffff, 0xffff), kMax, std::nullopt},
      {"ends inside the ELF header", Header(1, 1, 1), 900000, std::nullopt},
      {"32-bit", with(Header(30000, 64, 29), EI_CLASS, ELFCLASS32), 900000, std::nullopt},
      {"big-endian", with(Header(30000, 64, 29), EI_DATA, ELFDATA2MSB), 900000, std::nullopt},
      {"not ELF", with(Header(30000, 64, 29), 1, 'X'), 900000, std::nullopt},
      {"short header", std::vector<unsigned char>(full.begin(), full.begin() + 40), 900000, std::nullopt},
      {"empty", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageOffset(c.header, c.file_size), c.want) << c.name;
  }
}

// A program as the linker leaves it ends with its section header table: nothing is appended.
TEST(ImageOffset, ALinkedProgramEndsWithItsTable) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::ifstream in(self, std::ios::binary);
  std::vector<unsigned char> header(64);
  in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  // A read of fewer than 64 bytes sets failbit, so this also proves the header is complete.
  ASSERT_TRUE(in);
  EXPECT_EQ(ImageOffset(header, std::filesystem::file_size(self)), std::filesystem::file_size(self));
}

}  // namespace
