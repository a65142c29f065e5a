#pragma once
// The in-page bar: a back arrow on the left and a one-line title centred over the bar.
#include <QWidget>

class QLabel;

namespace mirel {

class TapDetector;

class CommonAppBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 56;
  static constexpr int kTitleMaxWidth = 295;
  static constexpr int kBackMargin = 16;

  explicit CommonAppBar(const QString& title, QWidget* parent = nullptr);

  [[nodiscard]] QString title() const { return _title; }
  [[nodiscard]] TapDetector* backButton() const { return _back; }
  [[nodiscard]] QLabel* titleLabel() const { return _titleLabel; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _layoutTitle();

  QString _title;
  TapDetector* _back;
  QLabel* _titleLabel;
};

}  // namespace mirel
