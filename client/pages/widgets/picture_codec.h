#pragma once
// Picture decoding shared by the client and the build: WebP decoded straight to the size
// shown, and "packed pixels", a picture's premultiplied pixels compressed with zstd.
//
// Packed pixels exist for the large backgrounds drawn at their own size (the splash, the
// login page, the connection panel, the caption bar). A lossless WebP of 1280x820 takes 30-40 ms
// of one core to decode; the same pixels packed, about 2 ms (picture_bench). At start-up that
// core is the one the window system and the application need for the first frame.
//
// Layout of a packed file: "MPX1", width and height as 32-bit little-endian numbers, then
// one zstd frame holding width x height premultiplied ARGB32 pixels, row after row.
#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>

namespace mirel {

// The size of a WebP picture, from its header; empty when the data is not WebP.
[[nodiscard]] QSize webpSize(const QByteArray& data);

// Decodes a WebP file straight to `pixels`, from the part `crop` of the file (whole file when
// empty). libwebp scales while it decodes: Qt's reader would first decode the whole file at
// its own size, then scale a copy, and a large background would cost three times its pixels.
// A null image when the data is not WebP or cannot be decoded.
[[nodiscard]] QImage decodeWebp(const QByteArray& data, QSize pixels, QRect crop = {});

// The picture's pixels packed as above (`level`: zstd's compression level); empty for a null
// image.
[[nodiscard]] QByteArray packPixels(const QImage& image, int level = 19);

// The size a packed file says it holds; empty when the header is not one.
[[nodiscard]] QSize packedSize(const QByteArray& packed);

// The picture in a packed file; a null image when the file is not one, or is cut short, or
// holds another number of pixels than its header says.
[[nodiscard]] QImage unpackPixels(const QByteArray& packed);

}  // namespace mirel
