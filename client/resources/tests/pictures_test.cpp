// The embedded pictures and animations: every name the pages ask for is present, decodes, is
// drawn large enough for where it is shown (twice the shown size for the small ones), and has
// real content; the two status animations load in rlottie and move.
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QString>

#include <rlottie_capi.h>

#include "pages/widgets/picture_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

struct PictureCase {
  const char* name;
  int minWidth;    // pixels the file must at least have
  int minHeight;   // 0: the height follows the picture's own proportions
  bool opaque;     // backgrounds cover an area and must have no see-through holes
};

// Pixel sizes: twice the shown size for icons; backgrounds at least the area they cover.
const PictureCase kPictures[] = {
    {"bg_splash", 1280, 820, true},
    {"login_bg", 1280, 820, true},
    {"connect_state_background", 530, 820, true},
    {"common_caption_bar_bg", 1280, 80, true},
    {"common_caption_bar_close", 80, 80, false},
    {"common_caption_bar_minimize", 80, 80, false},
    {"enter_right_arrow", 32, 32, false},
    {"icon_nav_back", 48, 48, false},
    {"icon_switch_off", 88, 48, false},
    {"icon_switch_on", 88, 48, false},
    {"line_select_refresh", 48, 48, false},
    {"line_select_search", 32, 32, false},
    {"line_selected", 36, 36, false},
    {"line_unselected", 36, 36, false},
    {"login_arrow_right", 48, 48, false},
    {"login_icon_desc_1", 48, 48, false},
    {"login_icon_desc_2", 48, 48, false},
    {"login_icon_desc_3", 48, 48, false},
    {"login_icon_desc_4", 48, 48, false},
    {"login_icon_desc_5", 48, 48, false},
    {"login_icon_desc_6", 48, 48, false},
    {"login_password_apparent", 44, 44, false},
    {"login_password_obscure", 44, 44, false},
    {"login_privacy_checked", 32, 32, false},
    {"login_privacy_unchecked", 32, 32, false},
    {"logo_app_bar", 296, 48, false},
    {"logo_splash", 672, 0, false},
    {"main_caption_bar_arrow_down", 36, 36, false},
    {"main_caption_bar_buy", 48, 48, false},
    {"main_caption_bar_contact_service", 48, 48, false},
    {"main_connect_status_ball_disconnected", 560, 560, false},
    {"main_page_empty_state", 320, 320, false},
    {"main_page_loading", 320, 320, false},
    {"progress_success", 192, 192, false},
    {"proxy_setting_delete_icon", 48, 48, false},
    {"proxy_settings_add_app", 160, 160, false},
    {"proxy_settings_default_app", 128, 128, false},
    {"proxy_settings_global", 96, 96, false},
    {"proxy_settings_part", 96, 96, false},
    {"proxy_settings_tips", 40, 40, false},
    {"settings_check_update", 40, 40, false},
    {"settings_contact_us", 40, 40, false},
    {"settings_network_lock", 40, 40, false},
    {"settings_official_website", 40, 40, false},
    {"settings_privacy_policy", 40, 40, false},
    {"settings_proxy_info", 40, 40, false},
    {"settings_user_agreement", 40, 40, false},
    {"sidebar_proxy_connect", 64, 64, false},
    {"sidebar_proxy_settings", 64, 64, false},
    {"toast_error", 48, 48, false},
    {"toast_info", 48, 48, false},
    {"toast_success", 48, 48, false},
    {"toast_warn", 48, 48, false},
};

QString picturePath(const char* name) {
  return QStringLiteral(":/images/%1.webp").arg(QString::fromLatin1(name));
}

// Decoded as the program decodes them (its own WebP decoder: the Windows program carries no
// Qt WebP plugin), at their own size.
QImage decodePicture(const char* name) {
  QFile file(picturePath(name));
  if (!file.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << name << ": not embedded";
    return {};
  }
  const QByteArray data = file.readAll();
  QImage image = mirel::decodeWebp(data, mirel::webpSize(data));
  if (image.isNull()) ADD_FAILURE() << name << ": not a WebP picture that decodes";
  return image.convertToFormat(QImage::Format_ARGB32);
}

// The checks loop over the table inside one test each: one test process per picture would cost
// far more start-up time than the checks themselves.
TEST(Pictures, AreEmbeddedAsWebp) {
  for (const PictureCase& c : kPictures) {
    SCOPED_TRACE(c.name);
    const QString path = picturePath(c.name);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString() << " is not embedded";
    const QByteArray head = file.read(12);
    // A WebP file is a RIFF container of kind WEBP, whatever name it carries.
    ASSERT_EQ(head.size(), 12);
    EXPECT_EQ(head.left(4), QByteArray("RIFF"));
    EXPECT_EQ(head.mid(8, 4), QByteArray("WEBP"));
  }
}

TEST(Pictures, DecodeLargeEnoughInTheRightProportions) {
  for (const PictureCase& c : kPictures) {
    SCOPED_TRACE(c.name);
    const QImage image = decodePicture(c.name);
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), c.minWidth);
    if (c.minHeight > 0) {
      EXPECT_GE(image.height(), c.minHeight);
      const double wanted = double(c.minWidth) / c.minHeight;
      const double actual = double(image.width()) / image.height();
      EXPECT_NEAR(actual, wanted, wanted * 0.02) << "drawn " << image.width() << "x" << image.height();
    } else {
      EXPECT_GT(image.height(), 0);
    }
  }
}

TEST(Pictures, HaveRealContent) {
  for (const PictureCase& c : kPictures) {
    SCOPED_TRACE(c.name);
    const QImage image = decodePicture(c.name);
    ASSERT_FALSE(image.isNull());
    QSet<QRgb> colours;
    qsizetype visible = 0;
    qsizetype seeThrough = 0;
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        if (colours.size() < 64) colours.insert(line[x]);
        if (qAlpha(line[x]) > 32) ++visible;
        if (qAlpha(line[x]) < 255) ++seeThrough;
      }
    }
    EXPECT_GT(colours.size(), 2) << "a flat picture";
    // At least one hundredth of the area is drawn (the thin window-button glyphs are the
    // leanest): a blank picture or a stray speck fails.
    EXPECT_GT(visible * 100, qsizetype(image.width()) * image.height());
    if (c.opaque) {
      EXPECT_EQ(seeThrough, 0) << "a background with see-through pixels";
    }
  }
}

// Two different states must not share one picture by mistake (a copied file under two names).
TEST(Pictures, PairedStatesLookDifferent) {
  const std::pair<const char*, const char*> pairs[] = {
      {"icon_switch_on", "icon_switch_off"},
      {"line_selected", "line_unselected"},
      {"login_privacy_checked", "login_privacy_unchecked"},
      {"login_password_apparent", "login_password_obscure"},
      {"toast_success", "toast_info"},
      {"toast_warn", "toast_error"},
      {"common_caption_bar_close", "common_caption_bar_minimize"},
      {"main_page_loading", "main_page_empty_state"},
      {"proxy_settings_global", "proxy_settings_part"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(decodePicture(a), decodePicture(b)) << a << " and " << b;
  }
}

// ---- Lottie animations ----

struct AnimationDeleter {
  void operator()(Lottie_Animation* a) const { lottie_animation_destroy(a); }
};
using Animation = std::unique_ptr<Lottie_Animation, AnimationDeleter>;

// The status ball shows the animations filling a 360x360 square.
constexpr int kBallSize = 360;

struct Frame {
  std::vector<std::uint32_t> pixels;
  qsizetype visible() const {
    qsizetype n = 0;
    for (std::uint32_t p : pixels) n += (p >> 24) > 32 ? 1 : 0;
    return n;
  }
};

Frame render(Lottie_Animation* animation, size_t frame) {
  Frame f;
  f.pixels.assign(size_t(kBallSize) * kBallSize, 0u);
  lottie_animation_render(animation, frame, f.pixels.data(), kBallSize, kBallSize,
                          kBallSize * sizeof(std::uint32_t));
  return f;
}

class LottieAnimation : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const QString path = QStringLiteral(":/assets/lottie/%1.json").arg(QString::fromLatin1(GetParam()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    json_ = file.readAll();
    // rlottie caches by key; a key per test keeps each load honest.
    const QByteArray key = path.toUtf8() + QByteArray::number(++loads_);
    animation_.reset(lottie_animation_from_data(json_.constData(), key.constData(), ""));
    ASSERT_NE(animation_, nullptr) << "rlottie refused " << path.toStdString();
  }
  QByteArray json_;
  Animation animation_;
  static inline int loads_ = 0;
};

TEST_P(LottieAnimation, DeclaresASquareCanvasAndALoopOfAFewSeconds) {
  size_t width = 0, height = 0;
  lottie_animation_get_size(animation_.get(), &width, &height);
  EXPECT_EQ(width, height);
  EXPECT_GE(width, size_t(kBallSize));
  EXPECT_GT(lottie_animation_get_totalframe(animation_.get()), size_t(10));
  const double seconds = lottie_animation_get_duration(animation_.get());
  EXPECT_GE(seconds, 0.5);
  EXPECT_LE(seconds, 5.0);
}

TEST_P(LottieAnimation, FirstAndMiddleFramesAreVisibleAndDiffer) {
  const size_t total = lottie_animation_get_totalframe(animation_.get());
  ASSERT_GT(total, size_t(2));
  // A ball built while the state is already running shows the first frame standing still, so it
  // must show something too.
  const Frame first = render(animation_.get(), 0);
  const Frame middle = render(animation_.get(), total / 2);
  const qsizetype area = qsizetype(kBallSize) * kBallSize;
  EXPECT_GT(first.visible() * 10, area) << "first frame nearly empty";
  EXPECT_GT(middle.visible() * 10, area) << "middle frame nearly empty";
  qsizetype changed = 0;
  for (size_t i = 0; i < first.pixels.size(); ++i) changed += first.pixels[i] != middle.pixels[i] ? 1 : 0;
  EXPECT_GT(changed * 100, area) << "the animation hardly moves";
}

TEST_P(LottieAnimation, LoopEndsWhereItStarts) {
  // The driver repeats 0..1; a seam between the last and the first frame would flash each cycle.
  const size_t total = lottie_animation_get_totalframe(animation_.get());
  const Frame first = render(animation_.get(), 0);
  const Frame last = render(animation_.get(), total - 1);
  qsizetype farApart = 0;
  for (size_t i = 0; i < first.pixels.size(); ++i) {
    const QRgb a = first.pixels[i], b = last.pixels[i];
    const int d = std::abs(qAlpha(a) - qAlpha(b)) + std::abs(qRed(a) - qRed(b)) +
                  std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
    farApart += d > 96 ? 1 : 0;
  }
  EXPECT_LT(farApart * 20, qsizetype(first.pixels.size()));
}

INSTANTIATE_TEST_SUITE_P(Embedded, LottieAnimation, ::testing::Values("connecting", "connected"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
