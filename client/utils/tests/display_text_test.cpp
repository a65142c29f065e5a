// Outside text on its way to the screen: the one helper every widget uses, fed hostile input.
#include "utils/display_text.h"

#include "pages/widgets/elided_label.h"
#include "utils/style.h"

#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "testing/file_open_watch.h"

namespace mirel {
namespace {

// Reads up to the first zero unit, so an input that contains a NUL has to be put together from
// QChar values instead.
QString s(const char16_t* text) { return QString::fromUtf16(text); }

struct LineCase {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique and made of letters and digits.
  const char* name;
  QString input;
  QString shown;
};

// GoogleTest finds this by the argument's type and prints the case's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class DisplayLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(DisplayLine, IsOneSafeLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(display::line(c.input), c.shown);
  const QString isolated = display::isolated(c.input);
  // The isolated form is the same cleaned line with one mark before and one after it, so whatever
  // line() guarantees holds for it too.
  EXPECT_EQ(isolated, display::kFirstStrongIsolate + c.shown + display::kPopDirectionalIsolate);
  // Only our own isolate marks are left: nothing inside can close or override it.
  const QString inner = isolated.mid(1, isolated.size() - 2);
  // The first and last units, our own marks, are already cut off. For the empty input nothing is
  // left and the loop does not run.
  for (const QChar ch : inner) {
    // C0 controls, DEL and the C1 range. The cast to int prints the code as a number, as the
    // character itself would be invisible.
    EXPECT_FALSE(ch.unicode() < 0x20 || (ch.unicode() >= 0x7F && ch.unicode() <= 0x9F)) << int(ch.unicode());
    // Embeddings, overrides and the mark that ends them; one left in could reorder the text around
    // it.
    EXPECT_FALSE(ch.unicode() >= 0x202A && ch.unicode() <= 0x202E) << int(ch.unicode());
    // The isolate marks: a U+2069 inside would close our isolate early and let the rest of the
    // text affect its surroundings.
    EXPECT_FALSE(ch.unicode() >= 0x2066 && ch.unicode() <= 0x2069) << int(ch.unicode());
    EXPECT_FALSE(ch == QChar(0x2028) || ch == QChar(0x2029)) << int(ch.unicode());
  }
}

QString repeated(const QString& part, int n) {
  QString out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Breaks and tabs become a space each, with CR LF counted as one, and runs are not collapsed: 300
// line feeds give 300 spaces. Direction marks vanish without a trace. Other controls and lone
// surrogates turn into U+FFFD one by one, so NUL and ESC side by side give two. The joiner U+200D
// stays, because joined emoji fall apart without it.
INSTANTIATE_TEST_SUITE_P(
    Hostile, DisplayLine,
    ::testing::Values(
        LineCase{"PlainChinese", s(u"日本 东京"), s(u"日本 东京")},
        LineCase{"MarkupStaysLiteral", s(u"<b>x</b><img src=\"/etc/passwd\">"), s(u"<b>x</b><img src=\"/etc/passwd\">")},
        LineCase{"UncPathStaysLiteral", s(u"\\\\host\\share //host/share"), s(u"\\\\host\\share //host/share")},
        LineCase{"LineFeed", s(u"line1\nline2"), s(u"line1 line2")},
        LineCase{"CrLfIsOneBreak", s(u"a\r\nb"), s(u"a b")},
        LineCase{"OtherBreaksAndTab", s(u"a\rb\vc\fd\te\u0085f\u2028g\u2029h"), s(u"a b c d e f g h")},
        LineCase{"ThreeHundredBreaks", repeated(s(u"\n"), 300) + s(u"x"), repeated(s(u" "), 300) + s(u"x")},
        LineCase{"OverrideAtTheEnd", s(u"127.0.0.1\u202E"), s(u"127.0.0.1")},
        LineCase{"EmbeddingsAndOverrides", s(u"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee"), s(u"abcde")},
        LineCase{"IsolatesAndMarks", s(u"\u2066a\u2067b\u2068c\u2069d\u200Ee\u200Ff\u061Cg"), s(u"abcdefg")},
        LineCase{"NulEscapeDelAndC1", QStringLiteral("a") + QChar(0) + QChar(0x1b) + QStringLiteral("[2J") +
                                          QChar(0x7F) + QChar(0x9B) + QStringLiteral("b"),
                 s(u"a\uFFFD\uFFFD[2J\uFFFD\uFFFDb")},
        LineCase{"LoneSurrogates", QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b") + QChar(0xDC00),
                 s(u"a\uFFFDb\uFFFD")},
        LineCase{"SurrogatePairAndJoinerKept", s(u"\U0001F468\u200D\U0001F469 ok"), s(u"\U0001F468\u200D\U0001F469 ok")},
        LineCase{"Empty", QString(), QString()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayLineLength, HugeTextIsCutWithAnEllipsisNeverInsideAPair) {
  const QString huge(1 << 20, QLatin1Char('W'));
  const QString shown = display::line(huge);
  // The ellipsis comes on top of the limit, so a cut text is one unit longer than kMaxChars.
  EXPECT_EQ(shown.size(), display::kMaxChars + 1);
  EXPECT_TRUE(shown.endsWith(display::kEllipsis));

  // A pair that would be split by the cut is left out whole.
  QString pairs = QString(display::kMaxChars - 1, QLatin1Char('a')) + s(u"\U0001F600\U0001F600");
  // The first emoji's two halves sit on either side of the limit. Cutting there would leave a lone
  // surrogate, so the result keeps only the kMaxChars - 1 letters before it.
  const QString cut = display::line(pairs);
  EXPECT_EQ(cut, QString(display::kMaxChars - 1, QLatin1Char('a')) + display::kEllipsis);
  // Exactly at the limit nothing is cut.
  const QString full(display::kMaxChars, QLatin1Char('b'));
  // The limit is inclusive: only a longer text gets the ellipsis.
  EXPECT_EQ(display::line(full), full);
}

TEST(ControlCharacters, AreFoundWhereverTheyAre) {
  // DEL, C1 controls and tabs count as well as line breaks, while letters outside ASCII do not. A
  // CR LF matters because the rest of such a text would start a new line wherever it is written
  // out.
  const struct {
    QString text;
    bool has;
  } cases[] = {{s(u"tok-3f9a_Z"), false},       {s(u"tok\r\nX-Evil: 1"), true}, {s(u"tok\n"), true},
               {QStringLiteral("a") + QChar(0), true}, {s(u"a\tb"), true},    {s(u"a\u007Fb"), true},
               {s(u"a\u0085b"), true},          {s(u"令牌 é"), false},          {QString(), false}};
  for (const auto& c : cases) EXPECT_EQ(hasControlCharacter(c.text), c.has) << c.text.toStdString();
}

// Tooltips are always taken as rich text by Qt; ours show the characters and load nothing.
TEST(DisplayTooltip, ShowsMarkupLiterallyAndLoadsNoPicture) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString picture = dir.filePath(QStringLiteral("p.png"));
  QImage magenta(64, 64, QImage::Format_ARGB32);
  magenta.fill(0xFFFF00FF);
  ASSERT_TRUE(magenta.save(picture));
  mirel::testing::FileOpenWatch watch(picture);
  ASSERT_TRUE(watch.ok());

  const QString inputs[] = {QStringLiteral("<img src=\"%1\" width=100 height=100>").arg(picture),
                            QStringLiteral("<img src=\"//host/share/p.png\">"), s(u"a & b <i>c</i>\nd")};
  for (const QString& input : inputs) {
    const QString tip = display::tooltip(input);
    QTextDocument document;
    document.setHtml(tip);
    EXPECT_EQ(document.toPlainText(), display::line(input));
    // The tooltip window is a label in the automatic format; draw it as that label does.
    QLabel label;
    label.setText(tip);
    label.resize(300, 120);
    const QImage shot = label.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int magentaPixels = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) magentaPixels += shot.pixel(x, y) == 0xFFFF00FF;
    EXPECT_EQ(magentaPixels, 0) << input.toStdString();
  }
  if (watch.supported()) {
    EXPECT_FALSE(watch.opened()) << "a picture named in a tooltip was opened";
  }
}

// Given the width it asks for, the label shows its whole text; given less, the start of it
// and "…"; given nothing, still "…".
TEST(ElidedLabelTest, ShowsAllInItsSizeHintAndCutsWithAnEllipsisBelowIt) {
  // Three texts carry the invisible isolate marks and the last does not, so both forms go through
  // the same cuts.
  const QString texts[] = {display::isolated(QStringLiteral("alice")), display::isolated(QStringLiteral("13800000000")),
                           display::isolated(QStringLiteral("名字很长的用户")), QStringLiteral("选择线路")};
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    QWidget window;
    auto* label = new ElidedLabel(&window);
    label->setFont(style::font(16, style::kWeightSemiBold));
    label->setStyleSheet(QStringLiteral("color: #86909c;"));
    label->setFullText(text);
    // A hidden widget gets its resize event only once it is shown; with the window up, each resize
    // below reaches the label at once.
    window.show();
    label->resize(label->sizeHint());
    EXPECT_EQ(label->text(), text) << label->sizeHint().width();
    label->resize(label->sizeHint().width() / 2, label->sizeHint().height());
    QString shown = label->text();
    // A cut text may still end with the closing mark, which then follows the ellipsis and has to
    // come off before the ellipsis can be found.
    if (shown.endsWith(display::kPopDirectionalIsolate)) shown.chop(1);
    ASSERT_TRUE(shown.endsWith(display::kEllipsis)) << shown.toStdString();
    // Without the ellipsis, what is left must be an unchanged start of the full text, opening mark
    // included.
    EXPECT_TRUE(text.startsWith(shown.chopped(1)));
    label->resize(0, label->height());
    EXPECT_FALSE(label->text().isEmpty());
  }
}

}  // namespace
}  // namespace mirel
