/*
 * Finds the version text that a program carries in an ELF section of its own. The path leads from
 * the ELF header to section 0, then to the full section table, the name table and the section with
 * the wanted name. Whatever does not fit on the way gives an empty string, so callers cannot tell
 * a broken file from one without a version.
 */
#include "mirel/platform/product_version.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace mirel::platform {
namespace {

constexpr char kSectionName[] = ".mirel_version";
constexpr std::uint64_t kMaxVersionBytes = 256;
constexpr std::uint64_t kMaxNameTableBytes = 1u << 20;

// Reads `size` bytes at `offset`, refusing anything outside the file.
bool readAt(std::ifstream& in, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size,
            void* out) {
  // Subtracting avoids a sum that could wrap around. In a file of 100 bytes, offset 90 with size
  // 20 fails because 20 > 10.
  if (offset > fileSize || size > fileSize - offset) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<std::uint64_t>(in.gcount()) == size;
}

}  // namespace

// Walks the section headers of a 64-bit little-endian ELF file; every offset and size
// taken from the file is checked against the file's length first.
std::string productVersionOfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return {};
  const auto fileSize = static_cast<std::uint64_t>(end);

  Elf64_Ehdr eh{};
  if (!readAt(in, fileSize, 0, sizeof eh, &eh)) return {};
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0) {
    return {};
  }
  Elf64_Shdr first{};
  if (!readAt(in, fileSize, eh.e_shoff, sizeof first, &first)) return {};
  // Files with very many sections keep the real count and name-table index in section 0.
  const std::uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  const std::uint64_t namesIndex = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  // Bounding the count by the file's length keeps the multiplication below from overflowing and
  // the vector from outgrowing the file.
  if (count == 0 || count > fileSize / sizeof(Elf64_Shdr) || namesIndex >= count) return {};

  std::vector<Elf64_Shdr> sections(count);
  if (!readAt(in, fileSize, eh.e_shoff, count * sizeof(Elf64_Shdr), sections.data())) return {};

  const Elf64_Shdr& namesHeader = sections[namesIndex];
  if (namesHeader.sh_type == SHT_NOBITS || namesHeader.sh_size > kMaxNameTableBytes) return {};
  // The extra zero ends the last name, so strcmp stays inside the buffer even when the table lacks
  // its terminator.
  std::vector<char> names(namesHeader.sh_size + 1, '\0');
  if (!readAt(in, fileSize, namesHeader.sh_offset, namesHeader.sh_size, names.data())) return {};

  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= namesHeader.sh_size) continue;
    if (std::strcmp(names.data() + s.sh_name, kSectionName) != 0) continue;
    if (s.sh_type == SHT_NOBITS) return {};
    const std::uint64_t size = std::min<std::uint64_t>(s.sh_size, kMaxVersionBytes);
    std::string text(size, '\0');
    if (!readAt(in, fileSize, s.sh_offset, size, text.data())) return {};
    // The text ends at its first zero byte: "1.2" followed by padding gives "1.2".
    text.resize(std::strlen(text.c_str()));
    return text;
  }
  return {};
}

std::string programProductVersion() { return productVersionOfFile("/proc/self/exe"); }

}  // namespace mirel::platform
