#pragma once
// Pictures decoded at the size they are shown at. The files are drawn at twice their shown
// size (sharp on scaled displays); decoding them whole and scaling at paint time would keep
// up to four times the pixels in memory for every picture on screen. WebP files are scaled
// (and cut) while they are decoded, so no full-size copy is ever made.
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

namespace mirel {

// The pixel size of the resource ":/images/<name>" (read from its header); empty when it is
// missing.
[[nodiscard]] QSize pictureSize(const QString& name);

// The resource ":/images/<name>" decoded to exactly `pixels` (its proportions are not
// kept); a null image when it is missing or undecodable.
[[nodiscard]] QImage decodePicture(const QString& name, QSize pixels);

// The resource scaled to cover `logical` x `dpr` pixels, keeping its proportions, and cut to
// that size around its top centre. The image carries `dpr`.
[[nodiscard]] QImage decodeCoverTopCentre(const QString& name, QSize logical, qreal dpr);

// The rows [first, first + count) of the resource at its own size, from the pixels the build
// packed for it: only the bands holding those rows are unpacked, so a page can draw a strip
// of a large background without keeping the whole picture. A null image when the resource has
// no packed pixels or the rows are not all in it.
[[nodiscard]] QImage decodeOwnRows(const QString& name, int first, int count);

// A picture to decode ahead: the resource's name and the pixel size it will be asked for
// (its own size when empty), and whether it is asked for by decodeCoverTopCentre() (cut to
// cover those pixels) rather than by decodePicture() (scaled to them).
struct PictureRequest {
  QString name;
  QSize pixels;
  bool coverTopCentre = false;
};

// Starts decoding the pictures, one after another in the order given, on a worker thread, so
// that pictures drawn in the first frame are ready by then. The next decodePicture() or
// decodeCoverTopCentre() of one takes the result when it asks for exactly that size (waiting
// for it if need be), and throws it away otherwise. A picture already waiting is not asked
// for twice.
void prefetchPictures(const std::vector<PictureRequest>& pictures);
void prefetchPicture(const QString& name, QSize pixels = {});
// Lets go of the pictures decoded ahead under these names that nobody asked for (a decoding
// still running finishes on the worker and is thrown away).
void dropPrefetched(const QStringList& names);

}  // namespace mirel
