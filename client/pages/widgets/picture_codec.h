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
// zstd frames that together hold width x height premultiplied ARGB32 pixels, row after row;
// each frame holds whole rows (a band), so that a few rows can be unpacked without the rest.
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

// The picture's pixels packed as above (`level`: zstd's compression level) in bands of
// `bandRows` rows (one band when 0); empty for a null image.
[[nodiscard]] QByteArray packPixels(const QImage& image, int level = 19, int bandRows = 0);

// The size a packed file says it holds; empty when the header is not one.
[[nodiscard]] QSize packedSize(const QByteArray& packed);

// The picture in a packed file; a null image when the file is not one, or is cut short, or
// holds another number of pixels than its header says.
[[nodiscard]] QImage unpackPixels(const QByteArray& packed);

// The rows [first, first + count) of the picture in a packed file, unpacking only the bands
// that hold them; a null image when the file is damaged as above or the rows are not all in it.
[[nodiscard]] QImage unpackRows(const QByteArray& packed, int first, int count);

}  // namespace mirel
