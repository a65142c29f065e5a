#pragma once
// The page of "/main" as far as it exists yet: the caption bar with the user area over an
// empty white body.
#include <QWidget>

namespace mirel {

class CommonCaptionBar;

class MainPage : public QWidget {
  Q_OBJECT
 public:
  explicit MainPage(QWidget* parent = nullptr);
  [[nodiscard]] CommonCaptionBar* captionBar() const { return _captionBar; }
  [[nodiscard]] QWidget* body() const { return _body; }

 private:
  CommonCaptionBar* _captionBar;
  QWidget* _body;
};

}  // namespace mirel
