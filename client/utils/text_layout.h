#pragma once
// Wraps text into lines of a given width and keeps at most `maxLines` of them: the shape of
// a multi-line label with a line limit. With `ellipsis` the last kept line ends in "…" when
// text was left out; without it the lines beyond the limit are simply not shown.
#include <QFont>
#include <QString>
#include <QStringList>

namespace mirel {

[[nodiscard]] QStringList wrapLines(const QString& text, const QFont& font, int width, int maxLines,
                                    bool ellipsis);

}  // namespace mirel
