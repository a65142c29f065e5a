#pragma once
// Text from outside (the service, the store, file names, the user) on its way to the screen.
// Such text is data, never markup or layout: it is shown as plain text on one line, and
// characters that would move, hide or reorder what is drawn around it are taken out.
#include <QString>
#include <QStringView>

namespace mirel::display {

// More than any place in the window can show; longer text is cut here (with an ellipsis)
// so that a huge answer costs no time in layout or elision.
inline constexpr qsizetype kMaxChars = 1024;

inline constexpr QChar kEllipsis = QChar(0x2026);
inline constexpr QChar kFirstStrongIsolate = QChar(0x2068);
inline constexpr QChar kPopDirectionalIsolate = QChar(0x2069);

// One line of outside text, safe to draw:
// - every line break (CR, LF, CR LF, VT, FF, NEL, U+2028, U+2029) and tab becomes one space;
// - other control characters (C0, DEL, C1) become U+FFFD, so that something visible marks them;
// - bidirectional embeddings, overrides, isolates and marks are removed;
// - a lone surrogate becomes U+FFFD;
// - text beyond kMaxChars is cut and ends in "…".
[[nodiscard]] QString line(QStringView outside);

// line() as a first-strong isolate (U+2068 … U+2069): neither its own direction nor its
// neighbours' can reorder the text around it.
[[nodiscard]] QString isolated(QStringView outside);

// A tooltip for outside text. Qt takes any tooltip that looks like markup as rich text, so
// the text goes in escaped, inside markup of our own: it shows literally.
[[nodiscard]] QString tooltip(QStringView outside);

// C0, DEL or C1.
[[nodiscard]] bool isControl(char16_t c);

}  // namespace mirel::display

namespace mirel {

// True when `text` holds a control character (C0, DEL or C1). Such text cannot be a token
// or a header value: a line break there would end the header, or the request.
[[nodiscard]] bool hasControlCharacter(QStringView text);

}  // namespace mirel
