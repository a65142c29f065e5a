#pragma once
// A one-line plain-text label for text from outside: the text is made safe (display::line,
// each field isolated where the caller builds it from several), never taken as markup, and
// elided with "…" to whatever width the layout gives the label. Its size hint asks for the
// whole text (up to its maximum width) but it shrinks to nothing, so a huge text never
// pushes its neighbours out of place.
#include <QLabel>

namespace mirel {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // The text before elision; it is shown with "…" where it does not fit. The caller passes
  // text that is safe already (see utils/display_text.h).
  void setFullText(const QString& text);
  [[nodiscard]] const QString& fullText() const { return _full; }

  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _elide();
  QString _full;
};

}  // namespace mirel
