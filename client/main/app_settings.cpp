#include "main/app_settings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>
#include <QTranslator>

#include "utils/design_tokens.h"
#include "utils/logger.h"

#if !defined(Q_OS_WIN)
#include <fontconfig/fontconfig.h>
#endif

namespace mirel {
namespace {

QPalette lightPalette() {
  const QColor white = QColor::fromRgba(tokens::kWhite);
  const QColor text = QColor::fromRgba(tokens::kTextDark);
  const QColor accent = QColor::fromRgba(tokens::kAccent);
  QPalette pal;
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    pal.setColor(group, QPalette::Window, white);
    pal.setColor(group, QPalette::Base, white);
    pal.setColor(group, QPalette::AlternateBase, white);
    pal.setColor(group, QPalette::Button, white);
    pal.setColor(group, QPalette::WindowText, text);
    pal.setColor(group, QPalette::Text, text);
    pal.setColor(group, QPalette::ButtonText, text);
    pal.setColor(group, QPalette::Highlight, accent);
    pal.setColor(group, QPalette::HighlightedText, white);
    pal.setColor(group, QPalette::Link, accent);
    pal.setColor(group, QPalette::ToolTipBase, white);
    pal.setColor(group, QPalette::ToolTipText, text);
    pal.setColor(group, QPalette::PlaceholderText, QColor(0xC9, 0xCD, 0xD4));
  }
  pal.setColor(QPalette::Disabled, QPalette::Text, QColor(0xA9, 0xAE, 0xB8));
  pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA9, 0xAE, 0xB8));
  return pal;
}

// Scrollbars: a 6 px thumb, always shown, fully rounded, no arrows; text buttons without
// padding or tint (each page styles its own).
QString styleSheet() {
  return QStringLiteral(
             "QScrollBar:vertical { width: %1px; background: transparent; margin: 0px; }"
             "QScrollBar:horizontal { height: %1px; background: transparent; margin: 0px; }"
             "QScrollBar::handle { background: %2; border-radius: %3px; }"
             "QScrollBar::handle:vertical { min-height: 24px; }"
             "QScrollBar::handle:horizontal { min-width: 24px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
             "QLineEdit { padding: 0px; }")
      .arg(tokens::kScrollbarThickness)
      .arg(QColor::fromRgba(tokens::kScrollThumb).name())
      .arg(tokens::kScrollbarThickness / 2);
}

}  // namespace

QString bundledFontFolder() {
#if defined(Q_OS_LINUX)
  // Asked before the application object exists, which would know its own folder.
  return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath() + QStringLiteral("/fonts");
#else
  return QCoreApplication::applicationDirPath() + QStringLiteral("/fonts");
#endif
}

int addBundledFonts(const QString& folder) {
  const QDir dir(folder);
  const QStringList files = dir.entryList({QStringLiteral("*.otf")}, QDir::Files, QDir::Name);
  if (files.isEmpty()) return 0;
#if !defined(Q_OS_WIN)
  // Before the application exists fontconfig takes them itself, and Qt finds them among the
  // system's fonts when it first lists those; added through Qt later, they would make it list
  // every font of the system a second time before the first text is drawn.
  if (!QCoreApplication::instance()) {
    const QByteArray path = QFile::encodeName(dir.absolutePath());
    if (FcInit() && FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(path.constData())))
      return int(files.size());
    log.warning(QStringLiteral("fonts not usable: %1").arg(dir.absolutePath()));
    return 0;
  }
#endif
  int added = 0;
  for (const QString& file : files) {
    if (QFontDatabase::addApplicationFont(dir.filePath(file)) >= 0)
      ++added;
    else
      log.warning(QStringLiteral("font not usable: %1").arg(dir.filePath(file)));
  }
  return added;
}

void applyAppSettings(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("Mirel Manager"));
  QApplication::setApplicationDisplayName(QStringLiteral("Mirel Manager"));

  // The one locale, and Qt's own texts (context menus of text inputs) in it.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  auto* qtTexts = new QTranslator(&app);
#if defined(Q_OS_WIN)
  // The Windows Qt is installed nowhere: its texts ship in the program's own folder.
  const QString qtTextsFolder = QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
#else
  const QString qtTextsFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#endif
  if (qtTexts->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                    qtTextsFolder)) {
    QApplication::installTranslator(qtTexts);
  } else {
    delete qtTexts;
  }

  // "msyahei" falls back to an installed Chinese font that has a real bold face, so that
  // semi-bold text is drawn bold (a regular-only font draws 600 as 400); pixel sizes ignore
  // the system text size. On Linux the font built beside the program (added at start-up)
  // comes first: the same faces as the system's Noto Sans CJK, cut to the characters in use.
  QFont::insertSubstitutions(QString::fromLatin1(kFontFamily),
                             {QStringLiteral("Microsoft YaHei"), QString::fromLatin1(kBundledFontFamily),
                              QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC")});
  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(tokens::kFontDefault);
  font.setWeight(QFont::Normal);
  font.setStyleStrategy(QFont::PreferAntialias);
  QApplication::setFont(font);

  // One light look whatever the system mode.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(lightPalette());
  app.setStyleSheet(styleSheet());
  QApplication::setEffectEnabled(Qt::UI_AnimateMenu, false);
  QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
  QApplication::setEffectEnabled(Qt::UI_AnimateTooltip, false);
  QApplication::setEffectEnabled(Qt::UI_FadeMenu, false);
  QApplication::setEffectEnabled(Qt::UI_FadeTooltip, false);
}

}  // namespace mirel
