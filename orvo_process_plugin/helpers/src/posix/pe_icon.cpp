#include "pe_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../icon_layout.h"

namespace orvo_process_plugin::helpers::posix {
namespace {

// Resource type ids from the PE format: a group lists the available sizes of one icon, and each
// listed image is a separate resource of the icon type.
constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;
// High bit of an entry's second word: set, the other 31 bits lead to another directory; clear, the
// word is the offset of a data entry. Both offsets count from the resource root.
constexpr std::uint32_t kSubdirectory = 0x80000000u;

// Little-endian fields of a byte vector held by reference, so the vector must outlive the reader.
// The field readers return nothing when the field would pass the end.
class Bytes {
 public:
  explicit Bytes(const std::vector<std::uint8_t>& b) : b_(b) {}
  // Comparing n with the bytes left, instead of adding at + n, keeps a huge offset from wrapping
  // round and passing the test.
  [[nodiscard]] bool has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  [[nodiscard]] std::optional<std::uint32_t> u8(std::size_t at) const {
    if (!has(at, 1)) return std::nullopt;
    return b_[at];
  }
  [[nodiscard]] std::optional<std::uint32_t> u16(std::size_t at) const {
    if (!has(at, 2)) return std::nullopt;
    return static_cast<std::uint32_t>(b_[at] | (b_[at + 1] << 8));
  }
  [[nodiscard]] std::optional<std::uint32_t> u32(std::size_t at) const {
    if (!has(at, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(b_[at]) | (static_cast<std::uint32_t>(b_[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b_[at + 2]) << 16) | (static_cast<std::uint32_t>(b_[at + 3]) << 24);
  }
  // Does no check of its own; callers must have covered the range with has() first.
  [[nodiscard]] const std::uint8_t* at(std::size_t at) const { return b_.data() + at; }

 private:
  const std::vector<std::uint8_t>& b_;
};

// Little-endian fields read through a ByteSource.
class SourceBytes {
 public:
  explicit SourceBytes(const ByteSource& s) : s_(s) {}
  [[nodiscard]] bool has(std::uint64_t at, std::uint64_t n) const { return at <= s_.size() && n <= s_.size() - at; }
  [[nodiscard]] std::optional<std::uint32_t> u16(std::uint64_t at) const {
    std::uint8_t b[2];
    if (!s_.read(at, 2, b)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0] | (b[1] << 8));
  }
  [[nodiscard]] std::optional<std::uint32_t> u32(std::uint64_t at) const {
    std::uint8_t b[4];
    if (!s_.read(at, 4, b)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> range(std::uint64_t at, std::size_t n) const {
    // The buffer is allocated before the read can fail, so callers keep n bounded: a directory
    // table is limited by its two 16-bit counts, and resource data by kMaxResourceBytes.
    std::vector<std::uint8_t> out(n);
    if (n > 0 && !s_.read(at, n, out.data())) return std::nullopt;
    return out;
  }

 private:
  const ByteSource& s_;
};

class VectorSource : public ByteSource {
 public:
  explicit VectorSource(const std::vector<std::uint8_t>& b) : b_(b) {}
  [[nodiscard]] std::uint64_t size() const override { return b_.size(); }
  [[nodiscard]] bool read(std::uint64_t at, std::size_t n, std::uint8_t* out) const override {
    if (at > b_.size() || n > b_.size() - at) return false;
    std::memcpy(out, b_.data() + at, n);
    return true;
  }

 private:
  const std::vector<std::uint8_t>& b_;
};

struct Section {
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
};

// The resources of a PE file: the resource directory's file offset and the sections,
// to turn the data entries' virtual addresses into file offsets.
class Resources {
 public:
  // Follows the headers in file order: DOS header, PE signature, COFF header, optional header,
  // section table. The sections must be loaded before the resource root can be located, because
  // the root is given as a virtual address.
  static std::optional<Resources> open(const ByteSource& file) {
    const SourceBytes b(file);
    // An empty optional compares unequal to any value, so a file too short for the field is
    // rejected here as well.
    if (b.u16(0) != 0x5A4Du) return std::nullopt;  // "MZ"
    const auto peAt = b.u32(0x3C);
    if (!peAt || b.u32(*peAt) != 0x00004550u) return std::nullopt;  // "PE\0\0"
    const std::uint64_t coff = std::uint64_t{*peAt} + 4;
    const auto sectionCount = b.u16(coff + 2);
    const auto optionalSize = b.u16(coff + 16);
    const std::uint64_t opt = coff + 20;
    const auto magic = b.u16(opt);
    if (!sectionCount || !optionalSize || !magic) return std::nullopt;
    std::uint64_t dirCountAt = 0;
    // 0x10B marks a 32-bit image and 0x20B a 64-bit one, whose wider fields push the directory
    // count 16 bytes further.
    if (*magic == 0x10B) {
      dirCountAt = opt + 92;
    } else if (*magic == 0x20B) {
      dirCountAt = opt + 108;
    } else {
      return std::nullopt;
    }
    const auto dirCount = b.u32(dirCountAt);
    // The resource directory has index 2, so at least three must be present. Its address lies past
    // the 4-byte count and two 8-byte entries.
    if (!dirCount || *dirCount < 3) return std::nullopt;
    const auto resourceRva = b.u32(dirCountAt + 4 + 2 * 8);
    if (!resourceRva || *resourceRva == 0) return std::nullopt;

    Resources r(file);
    // The stated optional header size is used, since the number of data directories, and so the
    // header's length, can vary.
    const std::uint64_t sectionsAt = opt + *optionalSize;
    for (std::uint32_t i = 0; i < *sectionCount; ++i) {
      const std::uint64_t s = sectionsAt + i * 40u;
      const auto vsize = b.u32(s + 8), va = b.u32(s + 12), rsize = b.u32(s + 16), roff = b.u32(s + 20);
      if (!vsize || !va || !rsize || !roff) return std::nullopt;
      r.sections_.push_back({*va, *vsize, *rsize, *roff});
    }
    const auto root = r.offsetOf(*resourceRva);
    if (!root) return std::nullopt;
    r.root_ = *root;
    return r;
  }

  // File offset of a virtual address, when a section holds it in its raw data.
  [[nodiscard]] std::optional<std::uint64_t> offsetOf(std::uint32_t rva) const {
    for (const auto& s : sections_) {
      const std::uint32_t span = std::max(s.virtualSize, s.rawSize);
      // The first test keeps the subtraction from wrapping below zero. With a section at address
      // 0x1000, raw size 0x200 and raw offset 0x400, address 0x1010 gives offset 0x410, while
      // 0x1200 has no bytes in the file and gives nothing.
      if (rva >= s.virtualAddress && rva - s.virtualAddress < span && rva - s.virtualAddress < s.rawSize) {
        return std::uint64_t{s.rawOffset} + (rva - s.virtualAddress);
      }
    }
    return std::nullopt;
  }

  // Entries of a directory (at an offset from the resource root): id or name marker, and
  // the entry's data/subdirectory word. Named entries first, as the file orders them.
  [[nodiscard]] std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> entries(std::uint32_t dir) const {
    const SourceBytes b(file_);
    const std::uint64_t at = root_ + dir;
    const auto named = b.u16(at + 12), ids = b.u16(at + 14);
    if (!named || !ids) return std::nullopt;
    // One read for the whole table rather than two per entry.
    const std::size_t count = *named + *ids;
    const auto table = b.range(at + 16, count * 8u);
    if (!table) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    out.reserve(count);
    const Bytes t(*table);
    // The dereferences cannot hit an empty optional: range() returned exactly count * 8 bytes.
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(*t.u32(i * 8u), *t.u32(i * 8u + 4));
    return out;
  }

  // The bytes of the first resource (first name, first language) under a directory entry.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> firstData(std::uint32_t word, int depth = 0) const {
    // A type's word normally passes through the name and language levels and reaches its data
    // entry at depth 2; an id's word starts one level lower.
    if (depth > 3) return std::nullopt;  // guards against directory loops
    if (word & kSubdirectory) {
      const auto list = entries(word & ~kSubdirectory);
      if (!list || list->empty()) return std::nullopt;
      return firstData(list->front().second, depth + 1);
    }
    const SourceBytes b(file_);
    // A data entry begins with an address and a size. The address is relative to the loaded image,
    // not to the resource root, hence the trip through offsetOf.
    const auto rva = b.u32(root_ + word), size = b.u32(root_ + word + 4);
    if (!rva || !size || *size > kMaxResourceBytes) return std::nullopt;
    const auto off = offsetOf(*rva);
    if (!off || !b.has(*off, *size)) return std::nullopt;
    return b.range(*off, *size);
  }

  // The subdirectory word of a resource type in the root, or of an id under a type.
  [[nodiscard]] std::optional<std::uint32_t> find(std::uint32_t dir, std::uint32_t id) const {
    const auto list = entries(dir);
    if (!list) return std::nullopt;
    for (const auto& [name, data] : *list) {
      // Named entries carry the high bit in this word, so they cannot equal the small numeric ids
      // looked up here.
      if (name == id) return data;
    }
    return std::nullopt;
  }

 private:
  explicit Resources(const ByteSource& file) : file_(file) {}
  // Borrowed: the source must stay alive as long as this object.
  const ByteSource& file_;
  std::vector<Section> sections_;
  std::uint64_t root_ = 0;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> findIconImage(const std::vector<std::uint8_t>& pe, int size) {
  return findIconImage(VectorSource(pe), size);
}

// Picks from the first icon group the image whose width is nearest to size, then fetches it by id.
// The result is an owned copy, so the source may go away afterwards.
std::optional<std::vector<std::uint8_t>> findIconImage(const ByteSource& pe, int size) {
  const auto res = Resources::open(pe);
  if (!res) return std::nullopt;
  const auto groups = res->find(0, kRtGroupIcon);
  const auto icons = res->find(0, kRtIcon);
  if (!groups || !icons || !(*groups & kSubdirectory) || !(*icons & kSubdirectory)) return std::nullopt;
  const auto group = res->firstData(*groups);
  if (!group) return std::nullopt;

  const Bytes g(*group);
  const auto count = g.u16(4);
  // The group header is 6 bytes: a reserved word, the type (1 for icons) and the image count.
  if (g.u16(2) != 1u || !count) return std::nullopt;
  std::optional<std::uint32_t> bestId;
  int bestDistance = 0, bestSize = 0, bestBits = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Entries here take 14 bytes, not the 16 of an icon file, because they end in a 2-byte
    // resource id instead of a 4-byte file offset.
    const std::size_t e = 6 + i * 14u;
    const auto width = g.u8(e), colours = g.u8(e + 2), bits = g.u16(e + 6), id = g.u16(e + 12);
    if (!width || !colours || !bits || !id) return std::nullopt;
    // One byte cannot hold 256, so the format stores it as 0.
    const int pixels = *width == 0 ? 256 : static_cast<int>(*width);
    int depth = static_cast<int>(*bits);
    // Without a stated depth it is derived from the colour count: 16 colours give 4 bits, and a
    // count of 0 is taken as 8 bits.
    if (depth == 0) depth = *colours == 0 ? 8 : static_cast<int>(std::ceil(std::log2(*colours)));
    const int distance = std::abs(pixels - size);
    // For size 128, widths 48 and 64 are 80 and 64 away, so 64 wins. Widths 96 and 160 tie at 32
    // and the larger wins, as shrinking loses less than enlarging; equal widths go to the greater
    // depth, and a full tie keeps the earlier entry.
    const bool better = !bestId || distance < bestDistance ||
                        (distance == bestDistance && (pixels > bestSize || (pixels == bestSize && depth > bestBits)));
    if (better) {
      bestId = *id;
      bestDistance = distance;
      bestSize = pixels;
      bestBits = depth;
    }
  }
  if (!bestId) return std::nullopt;
  const auto image = res->find(*icons & ~kSubdirectory, *bestId);
  if (!image) return std::nullopt;
  return res->firstData(*image);
}

// Accepts the two forms an icon resource can take, told apart by the PNG signature. Whatever the
// stored form, the result has its top row first, four bytes per pixel in BGRA order, and sides
// from 1 to 1024.
std::optional<Image> decodeIconImage(const std::vector<std::uint8_t>& data) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() >= 8 && std::memcmp(data.data(), kPng, 8) == 0) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
    // Makes libpng convert any PNG to this layout. It must be set before PNG_IMAGE_SIZE, which
    // computes the buffer size from it.
    png.format = PNG_FORMAT_BGRA;
    Image img;
    img.width = static_cast<int>(png.width);
    img.height = static_cast<int>(png.height);
    // Checked before allocating, which limits the buffer to 4 MiB. Leaving before the finishing
    // call means the read state must be freed by hand.
    if (img.width <= 0 || img.height <= 0 || img.width > 1024 || img.height > 1024) {
      png_image_free(&png);
      return std::nullopt;
    }
    img.bgra.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, img.bgra.data(), 0, nullptr)) return std::nullopt;
    return img;
  }

  const Bytes b(data);
  const auto headerSize = b.u32(0), w = b.u32(4), h2 = b.u32(8), bitsField = b.u16(14), compression = b.u32(16),
             used = b.u32(32);
  if (!headerSize || *headerSize < 40 || !w || !h2 || !bitsField || !compression || !used) return std::nullopt;
  // The stored height counts the colour rows and the mask rows together, so a 32-pixel icon says
  // 64.
  const int width = static_cast<int>(*w), height = static_cast<int>(*h2) / 2, bits = static_cast<int>(*bitsField);
  if (width <= 0 || height <= 0 || width > 1024 || height > 1024 || *compression != 0) return std::nullopt;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
  // A used count of 0 means the full palette, such as 16 entries at 4 bits.
  const std::size_t paletteSize = bits <= 8 ? (*used != 0 ? *used : (1u << bits)) : 0;
  if (paletteSize > 256) return std::nullopt;
  const std::size_t paletteAt = *headerSize;
  const std::size_t xorAt = paletteAt + paletteSize * 4;
  // Rows are padded to 32 bits: 20 pixels at 24 bits are 480 bits, giving 60 bytes, and the 20
  // mask bits take 4 bytes.
  const std::size_t xorStride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  const std::size_t andAt = xorAt + xorStride * height;
  const std::size_t andStride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  if (!b.has(paletteAt, paletteSize * 4) || !b.has(xorAt, xorStride * height)) return std::nullopt;
  // Some 32-bit images leave out the mask; the others need it for transparency.
  const bool hasMask = b.has(andAt, andStride * height);
  if (!hasMask && bits != 32) return std::nullopt;

  Image img;
  img.width = width;
  img.height = height;
  img.bgra.assign(static_cast<std::size_t>(width) * height * 4, 0);
  bool anyAlpha = false;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = b.at(xorAt + xorStride * (height - 1 - y));  // stored bottom row first
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &img.bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      if (bits == 32) {
        std::memcpy(px, row + x * 4, 4);
        anyAlpha = anyAlpha || px[3] != 0;
      } else if (bits == 24) {
        std::memcpy(px, row + x * 3, 3);
      } else {
        const int perByte = 8 / bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 4 is the upper half of byte
        // 2 (shift 4) and x = 5 the lower half (shift 0).
        const int shift = (perByte - 1 - x % perByte) * bits;
        const std::size_t index = (row[x / perByte] >> shift) & ((1u << bits) - 1);
        // A palette may be shorter than the depth allows, so an index can point past its end.
        if (index >= paletteSize) return std::nullopt;
        std::memcpy(px, b.at(paletteAt + index * 4), 3);
      }
    }
  }
  // A 32-bit image whose alpha bytes are all zero would be invisible, so it is treated as having
  // no alpha and takes its transparency from the mask, or becomes opaque when there is none.
  if (bits == 32 && anyAlpha) return img;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* mask = hasMask ? b.at(andAt + andStride * (height - 1 - y)) : nullptr;
    for (int x = 0; x < width; ++x) {
      const bool transparent = mask != nullptr && ((mask[x / 8] >> (7 - x % 8)) & 1) != 0;
      img.bgra[(static_cast<std::size_t>(y) * width + x) * 4 + 3] = transparent ? 0 : 255;
    }
  }
  return img;
}

// Resizes to a square of size by size without keeping the proportions. Shrinking averages the
// source pixels under each target pixel; if either side is smaller than the target, both
// directions are interpolated instead.
Image scaleTo(const Image& src, int size) {
  if (src.width == size && src.height == size) return src;  // the stored pixels, untouched
  Image out;
  out.width = size;
  out.height = size;
  out.bgra.assign(static_cast<std::size_t>(size) * size * 4, 0);
  auto at = [&src](int x, int y) { return &src.bgra[(static_cast<std::size_t>(y) * src.width + x) * 4]; };
  const bool shrink = src.width >= size && src.height >= size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double sum[4] = {0, 0, 0, 0};
      double weight = 0;
      auto add = [&](int sx, int sy, double w) {
        const std::uint8_t* p = at(sx, sy);
        // Colours are weighted by alpha, so the hidden colour of transparent pixels does not bleed
        // into the edges.
        const double a = p[3] * w;
        sum[0] += p[0] * a;
        sum[1] += p[1] * a;
        sum[2] += p[2] * a;
        sum[3] += a;
        weight += w;
      };
      if (shrink) {
        // Going from 256 to 128, target 5 covers source columns 10 and 11. From 192, target 0
        // covers column 0 and target 1 covers columns 1 and 2.
        const int x0 = x * src.width / size, x1 = std::max(x0 + 1, (x + 1) * src.width / size);
        const int y0 = y * src.height / size, y1 = std::max(y0 + 1, (y + 1) * src.height / size);
        for (int sy = y0; sy < y1; ++sy)
          for (int sx = x0; sx < x1; ++sx) add(sx, sy, 1.0);
      } else {
        // Maps pixel centres. From 64 to 128, target 0 lands at -0.25 and is clamped to 0, while
        // target 1 lands at 0.25 and mixes three quarters of column 0 with one quarter of column
        // 1.
        const double fx = std::clamp((x + 0.5) * src.width / size - 0.5, 0.0, src.width - 1.0);
        const double fy = std::clamp((y + 0.5) * src.height / size - 0.5, 0.0, src.height - 1.0);
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        // At the last column or row the neighbour is the pixel itself, which keeps the read inside
        // the image.
        const int jx = std::min(ix + 1, src.width - 1), jy = std::min(iy + 1, src.height - 1);
        const double tx = fx - ix, ty = fy - iy;
        add(ix, iy, (1 - tx) * (1 - ty));
        add(jx, iy, tx * (1 - ty));
        add(ix, jy, (1 - tx) * ty);
        add(jx, jy, tx * ty);
      }
      std::uint8_t* d = &out.bgra[(static_cast<std::size_t>(y) * size + x) * 4];
      // Alpha is averaged over the full weight, colour over the alpha sum only. An opaque 200
      // averaged with a transparent pixel stays 200 with alpha 128; a zero alpha sum gives black
      // instead of a division by zero.
      const double alpha = sum[3] / weight;
      d[3] = static_cast<std::uint8_t>(std::lround(alpha));
      for (int c = 0; c < 3; ++c) {
        d[c] = sum[3] > 0 ? static_cast<std::uint8_t>(std::clamp(std::lround(sum[c] / sum[3]), 0L, 255L)) : 0;
      }
    }
  }
  return out;
}

// Expects tightly packed BGRA rows, top row first, as decodeIconImage and scaleTo produce them.
std::vector<std::uint8_t> iconFileBytes(const Image& image) {
  namespace layout = icon_layout;
  const layout::BitmapShape colour{image.width, image.height, 1, 32, image.width * 4};
  // A 17-pixel row needs 3 bytes and takes 4; 128 pixels take 16.
  const std::int32_t maskStride = ((image.width + 15) / 16) * 2;  // word-aligned, as the system's bitmaps
  const layout::BitmapShape mask{image.width, image.height, 1, 1, maskStride};
  std::vector<std::uint8_t> maskBits(static_cast<std::size_t>(maskStride) * image.height, 0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Only fully transparent pixels are masked out; partly transparent ones keep a clear bit and
      // rely on their alpha byte.
      if (image.bgra[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3] == 0) {
        maskBits[static_cast<std::size_t>(y) * maskStride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  std::vector<std::uint8_t> out;
  const auto header = layout::fileHeader();
  const auto entry = layout::directoryEntry(colour, mask, layout::kImageOffset);
  const auto info = layout::infoHeader(colour, mask);
  // This order must hold: the directory entry says the image starts at kImageOffset, directly
  // after header and entry, and readers expect the colour rows before the mask.
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), entry.begin(), entry.end());
  out.insert(out.end(), info.begin(), info.end());
  layout::appendRowsBottomUp(out, image.bgra.data(), colour);
  layout::appendRowsBottomUp(out, maskBits.data(), mask);
  return out;
}

}  // namespace orvo_process_plugin::helpers::posix
