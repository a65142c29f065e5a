#include "pages/settings/settings_page.h"

#include "pages/widgets/common_app_bar.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/style.h"
#include "utils/toast_loading_util.h"
#include "webview/web_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace mirel {
namespace {

constexpr int kPageMargin = 16;
constexpr int kRowGap = 12;
constexpr int kRowRadius = 10;
constexpr int kRowPadding = 16;
constexpr int kIconGap = 8;
constexpr int kArrowSize = 16;
constexpr int kValueArrowGap = 4;

// The enumerators run from 0 without gaps, so networkLock is slot 0 and privacyPolicy slot 6, the
// last of seven. An item missing from kSettingsPageItems would index outside the arrays.
size_t indexOf(SettingsPageItem item) { return static_cast<size_t>(item); }

// Both pointers refer to string literals, so a copy stays valid for the whole run. Titles hold
// UTF-8 bytes and must be decoded as such; icon names are plain ASCII.
struct RowLook {
  const char* icon;
  const char* title;
  bool arrow;
};

RowLook lookOf(SettingsPageItem item) {
  switch (item) {
    case SettingsPageItem::networkLock: return {"settings_network_lock.webp", "网络锁", true};
    case SettingsPageItem::checkUpdate: return {"settings_check_update.webp", "检测更新", true};
    case SettingsPageItem::proxySettings: return {"settings_proxy_info.webp", "代理设置", true};
    case SettingsPageItem::contactUs: return {"settings_contact_us.webp", "联系客服", true};
    case SettingsPageItem::officialWebsite: return {"settings_official_website.webp", "官网地址", false};
    case SettingsPageItem::userAgreement: return {"settings_user_agreement.webp", "用户协议", true};
    case SettingsPageItem::privacyPolicy: return {"settings_privacy_policy.webp", "隐私政策", true};
  }
  // Reached only by a value that is no enumerator; a new item needs its own case above.
  return {"", "", true};
}

}  // namespace

// ---- a row ----

SettingsRow::SettingsRow(const QString& icon, const QString& title, bool withArrow, QWidget* parent)
    : QWidget(parent) {
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_TranslucentBackground);

  auto* row = new QHBoxLayout(this);
  // Without the arrow the value keeps the arrow's room: 32 from the right edge.
  row->setContentsMargins(kRowPadding, 0, withArrow ? kRowPadding : kRowPadding + kArrowSize, 0);
  row->setSpacing(0);

  _icon = new Picture(icon, QSize(20, 20));
  row->addWidget(_icon);
  row->addSpacing(kIconGap);

  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addStretch(1);
  _title = style::textLabel(title, {style::type::kLead, style::kTextDark});
  texts->addWidget(_title);
  _subtitle = style::textLabel(QString(), {style::type::kSmall, style::kTextGrey});
  _subtitle->hide();
  texts->addWidget(_subtitle);
  texts->addStretch(1);
  row->addLayout(texts, 1);

  _value = style::textLabel(QString(), {style::type::kBody, style::kTextGrey});
  _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(_value);
  if (withArrow) {
    row->addSpacing(kValueArrowGap);
    _arrow = new Picture(QStringLiteral("enter_right_arrow.webp"), QSize(kArrowSize, kArrowSize));
    row->addWidget(_arrow);
  }
}

// An empty text hides the label again and lets the title move back to the middle.
void SettingsRow::setSubtitle(const QString& subtitle) {
  _subtitle->setText(subtitle);
  _subtitle->setVisible(!subtitle.isEmpty());
}

void SettingsRow::setValue(const QString& value) { _value->setText(value); }

void SettingsRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kRowRadius, kRowRadius);
  p.fillPath(path, QColor::fromRgba(style::kWhite));
}

// ---- the page ----

SettingsPage::SettingsPage(SettingsPageController& controller, QWidget* parent)
    : QWidget(parent), _controller(controller) {
  setObjectName(QStringLiteral("settingsPage"));
  // A full-window page: the caption bar keeps the window movable, minimisable and closable
  // (with its question) while the page is open over the main page.
  QVBoxLayout* column = setUpCaptionPage(this, false, &_captionBar);
  _appBar = new CommonAppBar(QStringLiteral("设置"));
  column->addWidget(_appBar);

  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
  rows->setSpacing(kRowGap);
  for (SettingsPageItem item : kSettingsPageItems) {
    const RowLook look = lookOf(item);
    auto* row = new SettingsRow(QString::fromLatin1(look.icon), QString::fromUtf8(look.title), look.arrow);
    auto* tap = new TapDetector([this, item] { _run(item); }, 0, row);
    _rows[indexOf(item)] = row;
    _taps[indexOf(item)] = tap;
    rows->addWidget(tap, 0, Qt::AlignLeft);
  }
  rows->addStretch(1);
  column->addLayout(rows, 1);

  rowOf(SettingsPageItem::networkLock)->setSubtitle(QStringLiteral("意外断开阻止本地网络"));
  rowOf(SettingsPageItem::checkUpdate)->setValue(QStringLiteral("v") + SettingsPageController::versionText());
  rowOf(SettingsPageItem::officialWebsite)->setValue(SettingsPageController::officialSiteHost());
  _renderProxyMode();
  connect(&_controller, &SettingsPageController::isGlobalProxyChanged, this, &SettingsPage::_renderProxyMode);
}

TapDetector* SettingsPage::tapOf(SettingsPageItem item) const { return _taps[indexOf(item)]; }

SettingsRow* SettingsPage::rowOf(SettingsPageItem item) const { return _rows[indexOf(item)]; }

// The value names the current mode and the subtitle the other one, which can be switched to: in
// global mode they read "全局代理" and "可切换部分应用代理".
void SettingsPage::_renderProxyMode() {
  SettingsRow* row = rowOf(SettingsPageItem::proxySettings);
  const bool global = _controller.isGlobalProxy();
  row->setSubtitle(global ? QStringLiteral("可切换部分应用代理") : QStringLiteral("可切换全局代理"));
  row->setValue(global ? QStringLiteral("全局代理") : QStringLiteral("部分应用代理"));
}

void SettingsPage::_run(SettingsPageItem item) {
  switch (item) {
    case SettingsPageItem::networkLock:
    case SettingsPageItem::proxySettings:
      // Labels only: the mode is changed on the proxy settings page.
      return;
    case SettingsPageItem::checkUpdate:
      _controller.checkUpdate();
      return;
    case SettingsPageItem::contactUs:
      openWebPage(SettingsPageController::contactUsUrl());
      return;
    case SettingsPageItem::officialWebsite:
      // Copies the same bare host that the row shows as its value, without a scheme.
      QGuiApplication::clipboard()->setText(SettingsPageController::officialSiteHost());
      ToastLoadingUtil::showToast(QStringLiteral("已复制到剪贴板"), ToastType::info);
      return;
    case SettingsPageItem::userAgreement:
      openWebPage(SettingsPageController::userAgreementUrl());
      return;
    case SettingsPageItem::privacyPolicy:
      openWebPage(SettingsPageController::privacyPolicyUrl());
      return;
  }
}

void SettingsPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(style::kPageGrey));
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_settings_page.cpp"
