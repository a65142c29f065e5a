/*
 * Turns outside text into one drawable line, the step that both isolated() and tooltip() build on.
 * line() first cuts overlong input and then makes a single pass, in which each UTF-16 unit is
 * kept, replaced or dropped.
 */
#include "utils/display_text.h"

namespace mirel::display {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isLineBreak(char16_t c) {
  return c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == u'\t' || c == 0x0085 || c == 0x2028 ||
         c == 0x2029;
}

// Characters whose only effect is to change the order or direction in which their
// neighbours are drawn.
bool isBidiControl(char16_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

QString line(QStringView outside) {
  QStringView text = outside;
  bool cut = false;
  if (text.size() > kMaxChars) {
    // If the unit at index 1023 opens a pair, the cut moves back to 1023 units and the whole
    // character goes.
    qsizetype end = kMaxChars;
    // Never split a surrogate pair.
    if (QChar::isHighSurrogate(text.at(end - 1).unicode())) --end;
    text = text.first(end);
    cut = true;
  }
  QString out;
  out.reserve(text.size() + 1);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text.at(i).unicode();
    // Tested before isControl, which also matches tabs and line feeds and would turn them into
    // replacement characters.
    if (isLineBreak(c)) {
      // CR LF is one break.
      if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
      out.append(QLatin1Char(' '));
    } else if (isBidiControl(c)) {
      continue;
    } else if (isControl(c)) {
      out.append(QChar(kReplacement));
    } else if (QChar::isHighSurrogate(c)) {
      if (i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
        out.append(text.at(i));
        out.append(text.at(++i));
      } else {
        out.append(QChar(kReplacement));
      }
    } else if (QChar::isLowSurrogate(c)) {
      out.append(QChar(kReplacement));
    } else {
      out.append(QChar(c));
    }
  }
  if (cut) out.append(kEllipsis);
  return out;
}

// line() has already removed isolate characters from the text, so nothing inside can close this
// isolate early.
QString isolated(QStringView outside) { return kFirstStrongIsolate + line(outside) + kPopDirectionalIsolate; }

QString tooltip(QStringView outside) {
  // Escaping comes after line(), so the length limit counts the characters shown and cannot cut an
  // entity in half.
  return QStringLiteral("<p>") + line(outside).toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace mirel::display

namespace mirel {

bool hasControlCharacter(QStringView text) {
  for (const QChar c : text)
    if (display::isControl(c.unicode())) return true;
  return false;
}

}  // namespace mirel
