#pragma once
// The page of "/settings": the caption bar (logo and window buttons), the in-page bar "设置"
// and seven rows on a light-grey page.
// Each row is a white card that runs its action when pressed anywhere.
#include "pages/settings/settings_page_controller.h"

#include <QWidget>

class QLabel;

namespace mirel {

class CommonAppBar;
class CommonCaptionBar;
class Picture;
class TapDetector;

// One row: icon, title with an optional subtitle, value text and (optionally) the arrow.
class SettingsRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 344;
  static constexpr int kHeight = 66;

  SettingsRow(const QString& icon, const QString& title, bool withArrow, QWidget* parent = nullptr);

  void setSubtitle(const QString& subtitle);
  void setValue(const QString& value);

  [[nodiscard]] Picture* icon() const { return _icon; }
  [[nodiscard]] QLabel* titleLabel() const { return _title; }
  [[nodiscard]] QLabel* subtitleLabel() const { return _subtitle; }
  [[nodiscard]] QLabel* valueLabel() const { return _value; }
  [[nodiscard]] Picture* arrow() const { return _arrow; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Picture* _icon;
  QLabel* _title;
  QLabel* _subtitle;
  QLabel* _value;
  Picture* _arrow = nullptr;
};

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  // The controller is not owned; it must outlive the page.
  explicit SettingsPage(SettingsPageController& controller, QWidget* parent = nullptr);

  [[nodiscard]] CommonAppBar* appBar() const { return _appBar; }
  [[nodiscard]] CommonCaptionBar* captionBar() const { return _captionBar; }
  // The pressable card of a row.
  [[nodiscard]] TapDetector* tapOf(SettingsPageItem item) const;
  [[nodiscard]] SettingsRow* rowOf(SettingsPageItem item) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _run(SettingsPageItem item);
  void _renderProxyMode();

  SettingsPageController& _controller;
  CommonCaptionBar* _captionBar = nullptr;
  CommonAppBar* _appBar = nullptr;
  TapDetector* _taps[kSettingsPageItems.size()] = {};
  SettingsRow* _rows[kSettingsPageItems.size()] = {};
};

}  // namespace mirel
