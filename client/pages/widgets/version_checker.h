#pragma once
// The version label: "V" and this client's version in a small white box, then a clickable
// label text (the sidebar gives "更新") that runs the update check on demand.
#include <QWidget>

class QLabel;

namespace mirel {

class TapDetector;

class VersionChecker : public QWidget {
  Q_OBJECT
 public:
  explicit VersionChecker(const QString& labelText, QWidget* parent = nullptr);

  [[nodiscard]] QLabel* versionLabel() const { return _version; }
  [[nodiscard]] TapDetector* checkLabel() const { return _check; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* _version = nullptr;
  TapDetector* _check = nullptr;
};

}  // namespace mirel
