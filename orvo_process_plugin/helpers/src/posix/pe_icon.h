#pragma once
// A program's own icon read from its PE file (Windows executable or DLL), decoded and
// scaled without Windows: the first group icon, its image nearest the wanted size.
#include <cstdint>
#include <optional>
#include <vector>

namespace orvo_process_plugin::helpers::posix {

// Pixels top row first, each as bytes B, G, R, A.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
};

// Random access to the bytes of a PE file: only the headers and the resources that lead
// to the icon are read, so a program file of any size costs a few reads.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Exactly `n` bytes from `at`; false when they are not all there.
  [[nodiscard]] virtual bool read(std::uint64_t at, std::size_t n, std::uint8_t* out) const = 0;
};

// Larger resources are refused: an icon image is at most a few megabytes, and a damaged
// size field must not make the plugin allocate what it says.
inline constexpr std::size_t kMaxResourceBytes = 8u << 20;

// The bytes of the RT_ICON image that the first RT_GROUP_ICON lists nearest `size`
// pixels (ties: the larger image, then more bits per pixel). Nothing when the file is not
// a PE file, has no group icon, or its resources are out of bounds or too large.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> findIconImage(const ByteSource& pe, int size);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> findIconImage(const std::vector<std::uint8_t>& pe, int size);

// Decodes an icon image: a DIB (1, 4, 8, 24 or 32 bits per pixel, with its AND mask) or a
// PNG. Nothing for other or corrupt data.
[[nodiscard]] std::optional<Image> decodeIconImage(const std::vector<std::uint8_t>& data);

// Scales to size×size: averaging the covered pixels when shrinking, bilinear when
// growing, both on premultiplied colour so that transparent pixels do not bleed.
[[nodiscard]] Image scaleTo(const Image& image, int size);

// The icon file for a 32-bit image: colour rows and a mask (set where alpha is 0).
[[nodiscard]] std::vector<std::uint8_t> iconFileBytes(const Image& image);

}  // namespace orvo_process_plugin::helpers::posix
