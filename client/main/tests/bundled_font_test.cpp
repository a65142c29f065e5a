// The fonts built beside the program, added the way the start-up adds them: before the
// application object exists. The application's font then resolves to them, in both weights.
#include <QApplication>
#include <QFontInfo>
#include <QRawFont>

#include <gtest/gtest.h>

#include <string>

#include "main/app_settings.h"

namespace {

int addedBeforeTheApplication = -1;

TEST(BundledFontTest, AddedBeforeTheApplicationTheyDrawItsText) {
  EXPECT_EQ(addedBeforeTheApplication, 2);
  mirel::applyAppSettings(*qApp);
  QFont regular = QApplication::font();
  QFont semiBold = regular;
  semiBold.setWeight(QFont::DemiBold);
  const std::string family = mirel::kBundledFontFamily;
  EXPECT_EQ(QFontInfo(regular).family().toStdString(), family);
  EXPECT_EQ(QRawFont::fromFont(regular).styleName().toStdString(), "Regular");
  EXPECT_EQ(QFontInfo(semiBold).family().toStdString(), family);
  EXPECT_EQ(QRawFont::fromFont(semiBold).styleName().toStdString(), "Bold");
  EXPECT_TRUE(QRawFont::fromFont(regular).supportsCharacter(QChar(0x52A0)));  // 加
}

TEST(BundledFontTest, AFolderWithoutFontsAddsNothing) {
  EXPECT_EQ(mirel::addBundledFonts(QStringLiteral(MIREL_FONT_DIR "/no-such-folder")), 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  addedBeforeTheApplication = mirel::addBundledFonts(QStringLiteral(MIREL_FONT_DIR));
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
