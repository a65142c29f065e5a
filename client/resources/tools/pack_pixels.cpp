// Build tool: writes the packed pixels of a WebP picture at its own size.
//   mirel_pack_pixels <picture.webp> <picture.pixels>
#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

#include "pages/widgets/picture_codec.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <picture.webp> <picture.pixels>\n", argv[0]);
    return 2;
  }
  QFile in(QFile::decodeName(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  const QByteArray webp = in.readAll();
  const QSize size = mirel::webpSize(webp);
  if (size.isEmpty()) {
    std::fprintf(stderr, "%s: %s is not a WebP picture\n", argv[0], argv[1]);
    return 1;
  }
  // Bands of 64 rows: a page that repaints a strip of its background unpacks a few of them.
  const QByteArray packed = mirel::packPixels(mirel::decodeWebp(webp, size), 19, 64);
  if (packed.isEmpty()) {
    std::fprintf(stderr, "%s: cannot decode or pack %s\n", argv[0], argv[1]);
    return 1;
  }
  QSaveFile out(QFile::decodeName(argv[2]));
  if (!out.open(QIODevice::WriteOnly) || out.write(packed) != packed.size() || !out.commit()) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
