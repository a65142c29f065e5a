#include <windows.h>

#include <vector>

#include "../icon_layout.h"
#include "orvo_process_plugin/helpers.h"
#include "text.h"

namespace orvo_process_plugin::helpers {
namespace {

namespace layout = icon_layout;

void writeBytes(HANDLE file, const void* data, std::size_t size) {
  DWORD written = 0;
  WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
}

layout::BitmapShape shapeOf(const BITMAP& bm) {
  return layout::BitmapShape{bm.bmWidth, bm.bmHeight, bm.bmPlanes, bm.bmBitsPixel, bm.bmWidthBytes};
}

// The rows of a bitmap as its bits are stored (top row first), read whole.
std::vector<std::uint8_t> bitsOf(HBITMAP bitmap, const BITMAP& bm) {
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(bm.bmWidthBytes) * static_cast<std::size_t>(bm.bmHeight), 0);
  if (!bits.empty()) GetBitmapBits(bitmap, static_cast<LONG>(bits.size()), bits.data());
  return bits;
}

}  // namespace

std::int32_t saveWinIcon(const std::string& iconFilePath, const std::string& imgFilePath) {
  std::wstring source = win::toWide(iconFilePath);
  const std::wstring output = win::toWide(imgFilePath);
  if (isShortcutPath(iconFilePath)) {
    wchar_t target[win::kPathUnits] = {};
    (void)win::resolveShortcut(source, target);  // a failure leaves the source empty
    source = target;
  }

  // The system maps the program file, so its size costs nothing; only what it is matters.
  if (!win::isPlainFile(source, ~0ull)) return -1;
  HICON icon = nullptr;
  UINT iconId = 0;
  const UINT got = PrivateExtractIconsW(source.c_str(), 0, 128, 128, &icon, &iconId, 1, 0);
  if (got == 0 || got == 0xFFFFFFFFu || icon == nullptr) return -1;

  ICONINFO info{};
  BITMAP colourBm{};
  BITMAP maskBm{};
  // A monochrome icon has no colour bitmap; such an image cannot be laid out as one
  // colour bitmap plus mask, so it is refused before any file is made.
  const bool readable = GetIconInfo(icon, &info) && info.hbmColor != nullptr &&
                        GetObjectW(info.hbmColor, sizeof(colourBm), &colourBm) == sizeof(colourBm) &&
                        GetObjectW(info.hbmMask, sizeof(maskBm), &maskBm) == sizeof(maskBm);
  if (!readable) {
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    return -1;
  }

  HANDLE file = CreateFileW(output.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    return -1;
  }

  const auto header = layout::fileHeader();
  writeBytes(file, header.data(), header.size());
  SetFilePointer(file, static_cast<LONG>(layout::kEntrySize), nullptr, FILE_CURRENT);  // room for the entry
  const DWORD imageOffset = SetFilePointer(file, 0, nullptr, FILE_CURRENT);

  const auto colour = shapeOf(colourBm);
  const auto mask = shapeOf(maskBm);
  const auto info40 = layout::infoHeader(colour, mask);
  writeBytes(file, info40.data(), info40.size());
  std::vector<std::uint8_t> rows;
  rows.reserve(layout::bitmapBytes(colour) + layout::bitmapBytes(mask));
  layout::appendRowsBottomUp(rows, bitsOf(info.hbmColor, colourBm).data(), colour);
  DeleteObject(info.hbmColor);
  layout::appendRowsBottomUp(rows, bitsOf(info.hbmMask, maskBm).data(), mask);
  DeleteObject(info.hbmMask);
  writeBytes(file, rows.data(), rows.size());

  SetFilePointer(file, static_cast<LONG>(layout::kHeaderSize), nullptr, FILE_BEGIN);
  const auto entry = layout::directoryEntry(colour, mask, imageOffset);
  writeBytes(file, entry.data(), entry.size());
  CloseHandle(file);
  DestroyIcon(icon);
  return 0;
}

}  // namespace orvo_process_plugin::helpers
