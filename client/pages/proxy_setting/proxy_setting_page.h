#pragma once
// The proxy settings page: the two mode cards, the tip bar, the program area (per-
// application mode only) and the note. A plain widget 1000 wide that the main page shows
// under its sidebar entry; it renders a ProxySettingController and turns clicks into its
// calls. UI layer.
#include <QPointer>
#include <QRect>
#include <QWidget>

#include "pages/proxy_setting/proxy_setting_controller.h"

class QLabel;
class QListView;
class QStackedWidget;

namespace mirel {

class Picture;
class ProgramGridModel;

class ProxySettingPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 1000;
  static constexpr int kColumns = 11;

  // Renders `controller`; without one, the registered controller (made when none is).
  explicit ProxySettingPage(ProxySettingController* controller = nullptr, QWidget* parent = nullptr);
  ~ProxySettingPage() override;

  [[nodiscard]] ProxySettingController* controller() const { return _controller; }

  // Where things are, in page coordinates (tests and review).
  [[nodiscard]] Picture* globalSwitch() const { return _globalSwitch; }
  [[nodiscard]] Picture* partSwitch() const { return _partSwitch; }
  [[nodiscard]] QWidget* programArea() const { return _programArea; }
  [[nodiscard]] QWidget* emptyAddButton() const { return _emptyAdd; }
  [[nodiscard]] QListView* programGrid() const { return _grid; }
  [[nodiscard]] QRect itemIconRect(int index) const;
  [[nodiscard]] QRect itemDeleteRect(int index) const;
  [[nodiscard]] QRect itemNameRect(int index) const;
  [[nodiscard]] QRect addCellRect() const;
  // Icons asked for by painting whose file is still being read and decoded off this thread.
  [[nodiscard]] int iconsLoading() const;
  // Icons read and decoded (or found unreadable) for the list in place.
  [[nodiscard]] int iconsKept() const;

  // Installs the platform's open-file dialog (one ".exe" file) as the controller's picker.
  static void installFilePicker(ProxySettingController& controller);

 private:
  void _render();
  void _onSwitch(bool all);
  void _askRemoval(int index);

  QPointer<ProxySettingController> _controller;
  Picture* _globalSwitch = nullptr;
  Picture* _partSwitch = nullptr;
  QWidget* _programArea = nullptr;
  QStackedWidget* _programStack = nullptr;
  QWidget* _emptyAdd = nullptr;
  QListView* _grid = nullptr;
  ProgramGridModel* _model = nullptr;
};

}  // namespace mirel
