/*
 * Breaks text into lines of a given pixel width and stops at a maximum number of them. wrapLines()
 * splits the text at line breaks and has layoutParagraph() measure each paragraph into start and
 * length pairs, from which it cuts the lines. It returns early once the last allowed line is
 * reached with text still to come.
 */
#include "utils/text_layout.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <QTextOption>

namespace mirel {
namespace {

struct Span {
  int start;
  int length;
};

// Lines of one paragraph (no line breaks inside) at `width`.
QList<Span> layoutParagraph(const QString& para, const QFont& font, int width) {
  QList<Span> spans;
  if (para.isEmpty()) {
    // An empty paragraph still takes up one line, so "a\n\nb" gives three.
    spans.append({0, 0});
    return spans;
  }
  QTextLayout layout(para, font);
  QTextOption option;
  // A word wider than the line is broken inside instead of running over the edge.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width decides how much text the line takes, so it must be set before start and length
    // are read.
    line.setLineWidth(width);
    spans.append({line.textStart(), line.textLength()});
  }
  layout.endLayout();
  return spans;
}

}  // namespace

QStringList wrapLines(const QString& text, const QFont& font, int width, int maxLines,
                      bool ellipsis) {
  QStringList out;
  if (maxLines <= 0 || width <= 0) return out;
  const QFontMetrics metrics(font);
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& para = paragraphs[p];
    const QList<Span> spans = layoutParagraph(para, font, width);
    for (qsizetype i = 0; i < spans.size(); ++i) {
      QString line = para.mid(spans[i].start, spans[i].length);
      while (line.endsWith(QLatin1Char(' '))) line.chop(1);
      const bool moreAfter = i + 1 < spans.size() || p + 1 < paragraphs.size();
      // True for the last allowed line when text follows it. With maxLines 2 that is the moment
      // one line is already stored.
      if (static_cast<int>(out.size()) + 1 == maxLines && moreAfter) {
        if (ellipsis) {
          // The last line holds as much of the rest as fits, then the ellipsis.
          QString rest = para.mid(spans[i].start);
          for (qsizetype q = p + 1; q < paragraphs.size(); ++q) rest += QLatin1Char(' ') + paragraphs[q];
          // If everything fits, elidedText() returns it unchanged, ellipsis included: "a\nb"
          // limited to one wide line becomes "a b…".
          QString cut = metrics.elidedText(rest + QStringLiteral("\u2026"), Qt::ElideRight, width);
          if (!cut.endsWith(QStringLiteral("\u2026"))) cut += QStringLiteral("\u2026");
          out.append(cut);
        } else {
          out.append(line);
        }
        return out;
      }
      out.append(line);
    }
  }
  return out;
}

}  // namespace mirel
