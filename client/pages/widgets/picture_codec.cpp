/*
 * Turns WebP bytes or packed pixels into premultiplied ARGB32 images, and images into packed
 * pixels. Both decoders write straight into the QImage's own buffer, once its size is known and
 * its allocation checked. packPixels writes the header that packedSize vets, and unpackPixels
 * relies on that check before it allocates. Failures come back as a null image, an empty size or
 * an empty array.
 */
#include "pages/widgets/picture_codec.h"

#include <webp/decode.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>

namespace mirel {
namespace {

constexpr char kMagic[4] = {'M', 'P', 'X', '1'};
constexpr qsizetype kHeader = 12;
// Larger than any picture the client draws (4K at 2x); a header asking for more is not ours.
constexpr quint32 kMaxSide = 16384;

// Lowest byte first on every machine: 1280 is 0x500 and is stored as 00 05 00 00.
void putLe32(char* out, quint32 value) {
  for (int i = 0; i < 4; ++i) out[i] = char((value >> (8 * i)) & 0xFF);
}
quint32 getLe32(const char* in) {
  quint32 value = 0;
  // The cast to quint8 comes first because char may be signed: 0x80 would widen to 0xFFFFFF80 and
  // overwrite the higher bytes.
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
    // A crop that sticks out is trimmed to the picture. One wholly outside must fail here, since
    // the empty rectangle would later read as "whole file".
    crop = crop.intersected(QRect(0, 0, config.input.width, config.input.height));
    if (crop.isEmpty()) return {};
    config.options.use_cropping = 1;
    config.options.crop_left = crop.left();
    config.options.crop_top = crop.top();
    config.options.crop_width = crop.width();
    config.options.crop_height = crop.height();
  }
  // libwebp crops before it scales, so the target is compared with the crop: a 1280x800 crop asked
  // for at 640x400 is halved.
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
  config.output.colorspace = MODE_bgrA;
  // With external memory libwebp fills the image's buffer and WebPFreeDecBuffer leaves it alone;
  // the QImage stays its owner.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.bits();
  config.output.u.RGBA.stride = int(image.bytesPerLine());
  config.output.u.RGBA.size = size_t(image.sizeInBytes());
  const VP8StatusCode status = WebPDecode(bytes, size, &config);
  WebPFreeDecBuffer(&config.output);
  return status == VP8_STATUS_OK ? image : QImage();
}

QByteArray packPixels(const QImage& image, int level) {
  if (image.isNull()) return {};
  const QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Rows without the padding a QImage may carry (it has none for 32-bit pixels, but the format
  // must not depend on that).
  const qsizetype row = qsizetype(pixels.width()) * 4;
  // For 1280x820, rows of 5120 bytes and 4,198,400 bytes in all.
  QByteArray raw(row * pixels.height(), Qt::Uninitialized);
  for (int y = 0; y < pixels.height(); ++y)
    std::memcpy(raw.data() + row * y, pixels.constScanLine(y), size_t(row));
  // ZSTD_compressBound gives the worst case for this input, so the frame fits; the unused tail is
  // cut off once the real length is known.
  QByteArray packed(kHeader + qsizetype(ZSTD_compressBound(size_t(raw.size()))), Qt::Uninitialized);
  std::memcpy(packed.data(), kMagic, 4);
  putLe32(packed.data() + 4, quint32(pixels.width()));
  putLe32(packed.data() + 8, quint32(pixels.height()));
  const size_t written = ZSTD_compress(packed.data() + kHeader, size_t(packed.size() - kHeader), raw.constData(),
                                       size_t(raw.size()), level);
  if (ZSTD_isError(written)) return {};
  packed.truncate(kHeader + qsizetype(written));
  return packed;
}

QSize packedSize(const QByteArray& packed) {
  // The length is tested first, so the reads below stay inside the data.
  if (packed.size() < kHeader || std::memcmp(packed.constData(), kMagic, 4) != 0) return {};
  const quint32 width = getLe32(packed.constData() + 4);
  const quint32 height = getLe32(packed.constData() + 8);
  // Checked while still unsigned: a value above the int range could turn negative in the cast.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return {};
  return {int(width), int(height)};
}

QImage unpackPixels(const QByteArray& packed) {
  const QSize size = packedSize(packed);
  if (size.isEmpty()) return {};
  const char* frame = packed.constData() + kHeader;
  const auto frameBytes = size_t(packed.size() - kHeader);
  // At most 16384 x 16384 x 4 = 1,073,741,824 bytes. The values zstd returns for an unknown size
  // or an error lie just below 2^64, so neither can match.
  const auto expected = quint64(size.width()) * quint64(size.height()) * 4;
  // The frame must say how much it holds, and that must be exactly the header's pixels.
  if (ZSTD_getFrameContentSize(frame, frameBytes) != expected) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // Equal sizes also mean rows without padding, so the frame can be unpacked in one run.
  if (image.isNull() || quint64(image.sizeInBytes()) != expected) return {};
  const size_t got = ZSTD_decompress(image.bits(), size_t(expected), frame, frameBytes);
  if (ZSTD_isError(got) || got != expected) return {};
  return image;
}

}  // namespace mirel
