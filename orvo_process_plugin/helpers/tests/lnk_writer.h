#pragma once
// A tiny writer of Windows shortcut files (Shell Link binary format), enough to build the
// shapes the Linux reader must handle: an item-id list to skip, link info with a local
// base path (narrow, or also Unicode) and a common path suffix, and string data.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo_helpers_test {

struct LnkSpec {
  bool idList = false;                    // a LinkTargetIDList to be skipped
  std::optional<std::string> localBase;   // LinkInfo with this local base path (Latin-1 bytes)
  std::string suffix;                     // LinkInfo's common path suffix
  std::optional<std::u16string> localBaseUnicode;  // also the Unicode fields (header 0x24)
  bool localFlag = true;                  // VolumeIDAndLocalBasePath set in LinkInfo
  std::optional<std::u16string> name;     // NAME_STRING (comes before the relative path)
  std::optional<std::u16string> relative; // RELATIVE_PATH
  bool unicodeStrings = true;             // IsUnicode
};

inline void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::vector<std::uint8_t> buildLnk(const LnkSpec& s) {
  std::uint32_t flags = 0;
  if (s.idList) flags |= 0x01;
  if (s.localBase) flags |= 0x02;
  if (s.name) flags |= 0x04;
  if (s.relative) flags |= 0x08;
  if (s.unicodeStrings) flags |= 0x80;
  std::vector<std::uint8_t> b;
  put32(b, 0x4C);
  for (std::uint8_t c : {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46})
    b.push_back(c);
  put32(b, flags);
  b.resize(0x4C, 0);  // attributes, times, size, icon index, show command, hot key, reserved
  if (s.idList) {
    const std::vector<std::uint8_t> items = {0x14, 0x00, 0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69,
                                             0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D, 0x00, 0x00};
    put16(b, static_cast<std::uint32_t>(items.size()));
    b.insert(b.end(), items.begin(), items.end());
  }
  if (s.localBase) {
    const std::size_t at = b.size();
    const std::uint32_t header = s.localBaseUnicode ? 0x24 : 0x1C;
    std::vector<std::uint8_t> info(header, 0);
    set32(info, 4, header);
    set32(info, 8, s.localFlag ? 1 : 0);
    // VolumeID: size, drive type, serial, label offset, empty label.
    set32(info, 12, static_cast<std::uint32_t>(info.size()));
    put32(info, 0x11);
    put32(info, 3);
    put32(info, 0x1234);
    put32(info, 0x10);
    info.push_back(0);
    set32(info, 16, static_cast<std::uint32_t>(info.size()));
    info.insert(info.end(), s.localBase->begin(), s.localBase->end());
    info.push_back(0);
    set32(info, 24, static_cast<std::uint32_t>(info.size()));
    info.insert(info.end(), s.suffix.begin(), s.suffix.end());
    info.push_back(0);
    if (s.localBaseUnicode) {
      set32(info, 28, static_cast<std::uint32_t>(info.size()));
      for (char16_t c : *s.localBaseUnicode) put16(info, c);
      put16(info, 0);
      set32(info, 32, static_cast<std::uint32_t>(info.size()));
      for (char c : s.suffix) put16(info, static_cast<unsigned char>(c));
      put16(info, 0);
    }
    set32(info, 0, static_cast<std::uint32_t>(info.size()));
    b.insert(b.end(), info.begin(), info.end());
    (void)at;
  }
  for (const auto* text : {&s.name, &s.relative}) {
    if (!*text) continue;
    put16(b, static_cast<std::uint32_t>((*text)->size()));
    for (char16_t c : **text) {
      if (s.unicodeStrings) {
        put16(b, c);
      } else {
        b.push_back(static_cast<std::uint8_t>(c));
      }
    }
  }
  put32(b, 0);  // terminal block
  return b;
}

}  // namespace orvo_helpers_test
