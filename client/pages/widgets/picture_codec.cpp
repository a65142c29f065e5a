/*
 * Decodes WebP data into premultiplied ARGB32 images, and converts such images to and from a
 * banded zstd format. Both unpacking functions take the same path: packedSize checks the header,
 * bandsOf walks the frames and proves that they add up to the picture's height, and only then does
 * unpackBand write pixels. Bands point into the packed bytes, so those must stay alive and
 * unchanged until unpacking ends. Nothing is kept between calls, and failures come back as empty
 * sizes, arrays or null images.
 */
#include "pages/widgets/picture_codec.h"

#include <webp/decode.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mirel {
namespace {

constexpr char kMagic[4] = {'M', 'P', 'X', '1'};
// Four bytes of magic, then width at offset 4 and height at offset 8; the first frame starts right
// after.
constexpr qsizetype kHeader = 12;
// Larger than any picture the client draws (4K at 2x); a header asking for more is not ours.
constexpr quint32 kMaxSide = 16384;

// Shifting writes the low byte first whatever the machine's byte order: 1280 (0x500) becomes 00 05
// 00 00.
void putLe32(char* out, quint32 value) {
  for (int i = 0; i < 4; ++i) out[i] = char((value >> (8 * i)) & 0xFF);
}
quint32 getLe32(const char* in) {
  quint32 value = 0;
  // A plain char may be signed, so without the quint8 cast a byte of 0x80 or more would spread
  // ones over the higher bits.
  for (int i = 0; i < 4; ++i) value |= quint32(quint8(in[i])) << (8 * i);
  return value;
}

}  // namespace

QSize webpSize(const QByteArray& data) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()), &width, &height)) return {};
  return {width, height};
}

QImage decodeWebp(const QByteArray& data, QSize pixels, QRect crop) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
  const auto size = size_t(data.size());
  if (WebPGetFeatures(bytes, size, &config.input) != VP8_STATUS_OK) return {};
  if (pixels.isEmpty()) return {};
  if (!crop.isEmpty()) {
    // Clipping can shrink the part, which is still scaled to fill `pixels`: in a 1280x820 file, a
    // 400x400 crop at x = 1000 becomes 280x400.
    crop = crop.intersected(QRect(0, 0, config.input.width, config.input.height));
    if (crop.isEmpty()) return {};
    config.options.use_cropping = 1;
    config.options.crop_left = crop.left();
    config.options.crop_top = crop.top();
    config.options.crop_width = crop.width();
    config.options.crop_height = crop.height();
  }
  const QSize source = crop.isEmpty() ? QSize(config.input.width, config.input.height) : crop.size();
  if (pixels != source) {
    config.options.use_scaling = 1;
    config.options.scaled_width = pixels.width();
    config.options.scaled_height = pixels.height();
  }
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {};
  // Premultiplied BGRA in memory is Qt's premultiplied ARGB32 on a little-endian machine.
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the decoder writes BGRA bytes");
  // libwebp writes directly into the image's own buffer, so no second copy is made; with external
  // memory, WebPFreeDecBuffer leaves that buffer alone.
  config.output.colorspace = MODE_bgrA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.bits();
  config.output.u.RGBA.stride = int(image.bytesPerLine());
  config.output.u.RGBA.size = size_t(image.sizeInBytes());
  const VP8StatusCode status = WebPDecode(bytes, size, &config);
  WebPFreeDecBuffer(&config.output);
  return status == VP8_STATUS_OK ? image : QImage();
}

QByteArray packPixels(const QImage& image, int level, int bandRows) {
  if (image.isNull()) return {};
  const QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // A step of zero would keep the loop below from ending. With 820 rows and bands of 64, it writes
  // twelve full bands and a last one of 52.
  if (bandRows <= 0 || bandRows > pixels.height()) bandRows = pixels.height();
  // Rows without the padding a QImage may carry (it has none for 32-bit pixels, but the format
  // must not depend on that).
  const qsizetype row = qsizetype(pixels.width()) * 4;
  QByteArray raw(row * bandRows, Qt::Uninitialized);
  QByteArray packed(kHeader, Qt::Uninitialized);
  std::memcpy(packed.data(), kMagic, 4);
  putLe32(packed.data() + 4, quint32(pixels.width()));
  putLe32(packed.data() + 8, quint32(pixels.height()));
  for (int first = 0; first < pixels.height(); first += bandRows) {
    const int rows = std::min(bandRows, pixels.height() - first);
    for (int y = 0; y < rows; ++y) std::memcpy(raw.data() + row * y, pixels.constScanLine(first + y), size_t(row));
    const qsizetype at = packed.size();
    // Room for zstd's worst case is added first, then cut back to the bytes written, so the next
    // frame follows without a gap.
    packed.resize(at + qsizetype(ZSTD_compressBound(size_t(row * rows))));
    const size_t written = ZSTD_compress(packed.data() + at, size_t(packed.size() - at), raw.constData(), size_t(row * rows), level);
    if (ZSTD_isError(written)) return {};
    packed.truncate(at + qsizetype(written));
  }
  return packed;
}

QSize packedSize(const QByteArray& packed) {
  // The length is tested first, as the magic and both numbers are read without further checks.
  if (packed.size() < kHeader || std::memcmp(packed.constData(), kMagic, 4) != 0) return {};
  const quint32 width = getLe32(packed.constData() + 4);
  const quint32 height = getLe32(packed.constData() + 8);
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return {};
  return {int(width), int(height)};
}

namespace {

// One zstd frame of a packed file and the rows it holds.
struct Band {
  // Points into the packed array; the band owns nothing.
  const char* data;
  size_t bytes;
  int first;
  int rows;
};

// The frames of a packed file of `size`: each of whole rows, together exactly the header's
// rows, and nothing after them; empty when the file is not so.
std::vector<Band> bandsOf(const QByteArray& packed, QSize size) {
  std::vector<Band> bands;
  const auto rowBytes = quint64(size.width()) * 4;
  const char* at = packed.constData() + kHeader;
  auto left = size_t(packed.size() - kHeader);
  quint64 rows = 0;
  while (left > 0) {
    // Finds where the frame ends without decompressing it, which lets unpackRows skip bands
    // cheaply.
    const size_t bytes = ZSTD_findFrameCompressedSize(at, left);
    if (ZSTD_isError(bytes)) return {};
    const unsigned long long content = ZSTD_getFrameContentSize(at, bytes);
    // The row count comes from the content size in the frame's header, so a frame that doesn't
    // state it is refused.
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content == 0 || content % rowBytes != 0)
      return {};
    const quint64 n = content / rowBytes;
    // Checked before the band is stored, so `first` and `rows` fit an int and no band reaches past
    // the image.
    if (rows + n > quint64(size.height())) return {};
    bands.push_back({at, bytes, int(rows), int(n)});
    rows += n;
    at += bytes;
    left -= bytes;
  }
  if (rows != quint64(size.height())) return {};
  return bands;
}

bool unpackBand(const Band& band, uchar* out, qsizetype rowBytes) {
  const auto expected = size_t(rowBytes) * size_t(band.rows);
  // The output capacity is exactly the band's size: a frame holding more fails in zstd, one
  // holding less fails the comparison.
  const size_t got = ZSTD_decompress(out, expected, band.data, band.bytes);
  return !ZSTD_isError(got) && got == expected;
}

}  // namespace

QImage unpackPixels(const QByteArray& packed) {
  const QSize size = packedSize(packed);
  if (size.isEmpty()) return {};
  const std::vector<Band> bands = bandsOf(packed, size);
  if (bands.empty()) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  const qsizetype rowBytes = qsizetype(size.width()) * 4;
  // A band is unpacked as one continuous run across its rows, which is right only if the image has
  // no padding between them.
  if (image.isNull() || image.bytesPerLine() != rowBytes) return {};
  for (const Band& band : bands)
    if (!unpackBand(band, image.scanLine(band.first), rowBytes)) return {};
  return image;
}

QImage unpackRows(const QByteArray& packed, int first, int count) {
  const QSize size = packedSize(packed);
  // Written as a subtraction because first + count could overflow. With 820 rows, first 800 and
  // count 30 are refused, since 800 > 790.
  if (size.isEmpty() || first < 0 || count <= 0 || first > size.height() - count) return {};
  const std::vector<Band> bands = bandsOf(packed, size);
  if (bands.empty()) return {};
  QImage rows(size.width(), count, QImage::Format_ARGB32_Premultiplied);
  const qsizetype rowBytes = qsizetype(size.width()) * 4;
  if (rows.isNull() || rows.bytesPerLine() != rowBytes) return {};
  std::vector<uchar> buffer;
  for (const Band& band : bands) {
    const int from = std::max(first, band.first);
    const int to = std::min(first + count, band.first + band.rows);
    if (from >= to) continue;
    // A frame can only be unpacked whole, so it goes through a buffer even when few of its rows
    // are wanted.
    buffer.resize(size_t(rowBytes) * size_t(band.rows));
    if (!unpackBand(band, buffer.data(), rowBytes)) return {};
    // With bands of 64, rows 100 to 149 take 28 rows from the second band, starting at its row 36,
    // then 22 from the third, placed at row 28 of the result.
    std::memcpy(rows.scanLine(from - first), buffer.data() + size_t(rowBytes) * size_t(from - band.first),
                size_t(rowBytes) * size_t(to - from));
  }
  return rows;
}

}  // namespace mirel
