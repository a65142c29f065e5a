/*
 * Builds the proxy settings page and keeps it in step with a ProxySettingController. Clicks go
 * into controller calls, and the visible state comes back through the controller's change signals,
 * which refill the grid's model and redraw the switches and program area. Two actions, a change of
 * mode while connected and the removal of a program, first ask in a dialog, whose answer acts on
 * the controller and not on the page. The rect functions turn the grid's cell geometry into page
 * coordinates.
 */
#include "pages/proxy_setting/proxy_setting_page.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "pages/proxy_setting/mode_card.h"
#include "pages/proxy_setting/program_grid.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/dialog_util.h"
#include "utils/style.h"

namespace mirel {

namespace {

constexpr int kPagePadding = 24;
constexpr int kCardGap = 24;
constexpr int kPanelPadding = 16;

const QString kReconnectQuestion = QStringLiteral("更改代理设置后，均需重新连接线路方可生效");
const QString kRemoveQuestion = QStringLiteral("是否移除应用？");
constexpr double kQuestionWidth = 296;

}  // namespace

ProxySettingPage::ProxySettingPage(ProxySettingController* controller, QWidget* parent)
    : QWidget(parent), _controller(controller ? controller : &ProxySettingController::registered()) {
  setObjectName(QStringLiteral("proxySettingPage"));
  // A picker already set on the controller is kept, so a caller with its own picker must set it
  // before building the page.
  if (!_controller->hasFilePicker()) installFilePicker(*_controller);
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgba(style::kWhite));
  setPalette(pal);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPagePadding, kPagePadding, kPagePadding, kPagePadding);
  column->setSpacing(16);

  auto* cards = new QHBoxLayout;
  cards->setSpacing(kCardGap);
  // ModeCard fills in the switch pointer handed over by address, so both pointers can be used as
  // soon as the cards exist.
  cards->addWidget(new ModeCard(QStringLiteral("proxy_settings_global.webp"), QStringLiteral("全局代理"),
                                QStringLiteral("需要统一管理网络访问，可以选择全局代理"), &_globalSwitch,
                                [this] { _onSwitch(true); }));
  cards->addWidget(new ModeCard(
      QStringLiteral("proxy_settings_part.webp"), QStringLiteral("部分应用代理"),
      QStringLiteral("只希望特定应用程序使用（其他应用任保持您的本地网络连接），可以选择部分应用代理"), &_partSwitch,
      [this] { _onSwitch(false); }));
  _globalSwitch->setObjectName(QStringLiteral("globalSwitch"));
  _partSwitch->setObjectName(QStringLiteral("partSwitch"));
  column->addLayout(cards);
  column->addWidget(new ReconnectTipBar);

  // The program area; in global mode the same room stays empty.
  auto* panel = new ProgramPanel;
  _programArea = panel;
  panel->setObjectName(QStringLiteral("programArea"));
  QSizePolicy keep = panel->sizePolicy();
  // A layout normally gives a hidden widget's room away; without this the note below would move
  // whenever the mode changes. The policy is a copy and takes effect only once it is set back.
  keep.setRetainSizeWhenHidden(true);
  keep.setVerticalPolicy(QSizePolicy::Expanding);
  panel->setSizePolicy(keep);
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
  _programStack = new QStackedWidget;
  panelLayout->addWidget(_programStack);

  auto* empty = new QWidget;
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->setSpacing(12);
  emptyColumn->addStretch(1);
  auto* addPicture = new Picture(QStringLiteral("proxy_settings_add_app.webp"), QSize(ProgramGrid::kAddPicture, ProgramGrid::kAddPicture));
  // The controller may be destroyed before the page; the QPointer is then null and a tap does
  // nothing.
  _emptyAdd = new TapDetector([this] { if (_controller) _controller->selectFile(); }, 0, addPicture);
  _emptyAdd->setObjectName(QStringLiteral("emptyAddButton"));
  emptyColumn->addWidget(_emptyAdd, 0, Qt::AlignHCenter);
  QLabel* emptyText =
      style::textLabel(QStringLiteral("将应用程序拖拽到此处或\n点击【+】进行应用程序(.exe文件)的添加"), {style::type::kBody, style::kTextGrey});
  emptyText->setAlignment(Qt::AlignHCenter);
  emptyText->setObjectName(QStringLiteral("emptyText"));
  emptyColumn->addWidget(emptyText, 0, Qt::AlignHCenter);
  emptyColumn->addStretch(1);
  // The order of the two addWidget calls matters: _render picks the empty view as index 0 and the
  // grid as index 1.
  _programStack->addWidget(empty);

  _model = new ProgramGridModel(this);
  _grid = new ProgramGrid(
      _model, [this] { if (_controller) _controller->selectFile(); }, [this](int row) { _askRemoval(row); });
  _programStack->addWidget(_grid);
  column->addWidget(panel, 1);

  column->addWidget(style::textLabel(QStringLiteral("注意：所有线路资源仅支持在非中国大陆环境下使用！"),
                                     {style::type::kBody, style::kTextGrey}));

  connect(_controller, &ProxySettingController::proxyAllChanged, this, [this] { _render(); });
  connect(_controller, &ProxySettingController::appsChanged, this, [this] {
    // The model is filled before _render, so the grid already holds the new list when the stack
    // turns to it.
    _model->setApps(_controller->apps());
    _render();
  });
  // The signals report only later changes, so the state the controller already has is pulled in
  // once here.
  _model->setApps(_controller->apps());
  _render();
}

ProxySettingPage::~ProxySettingPage() = default;

// Works out everything from the controller's present state, so it can run at any time and in any
// number. With per-application mode and no programs, the part switch is on, the area is visible
// and the stack shows index 0.
void ProxySettingPage::_render() {
  if (!_controller) return;
  const bool all = _controller->proxyAll();
  _globalSwitch->setPicture(all ? QStringLiteral("icon_switch_on.webp") : QStringLiteral("icon_switch_off.webp"));
  _partSwitch->setPicture(all ? QStringLiteral("icon_switch_off.webp") : QStringLiteral("icon_switch_on.webp"));
  _programArea->setVisible(!all);
  _programStack->setCurrentIndex(_controller->apps().isEmpty() ? 0 : 1);
}

// Only askToReconnect needs work here. For the other answers the controller has already done what
// is due, and the page follows its signal. Until the question is confirmed the mode and both
// switches stay as they were.
void ProxySettingPage::_onSwitch(bool all) {
  if (!_controller) return;
  if (_controller->requestProxyType(all) != ProxySettingController::ModeChange::askToReconnect) return;
  // The dialog's answer comes later, when the controller may be gone, so the callback holds a
  // guarded pointer and not the page.
  QPointer<ProxySettingController> controller = _controller;
  DialogUtil::showConfirmTextDialog(
      QStringLiteral("我知道了"),
      [controller, all] {
        if (controller) controller->reconnectWithProxyType(all);
        DialogUtil::closeDialog();
      },
      kReconnectQuestion, kQuestionWidth, ConfirmDialogOptions{QStringLiteral("立即重连"), {}, {}});
}

void ProxySettingPage::_askRemoval(int index) {
  if (!_controller || index < 0 || index >= _controller->apps().size()) return;
  // The entry, not only its place: a drop finishing meanwhile may have moved it.
  const ApplicationModel entry = _controller->apps().at(index);
  QPointer<ProxySettingController> controller = _controller;
  DialogUtil::showConfirmTextDialog(
      QStringLiteral("取消"),
      [controller, entry] {
        DialogUtil::closeDialog();
        if (!controller) return;
        // Looks the program up again by value. If it was at 2 and an earlier entry has gone, it is
        // found at 1; if it has gone itself, indexOf gives -1 and nothing is removed.
        const auto at = controller->apps().indexOf(entry);
        if (at >= 0) controller->removeAt(static_cast<int>(at));
      },
      kRemoveQuestion, kQuestionWidth, ConfirmDialogOptions{QStringLiteral("确认移除"), {}, {}});
}

// The cell's rect is relative to the grid's viewport, so only its corner is mapped and the size is
// kept. The cast holds because the constructor stores a ProgramGrid in _grid.
QRect ProxySettingPage::itemIconRect(int index) const {
  auto* grid = static_cast<ProgramGrid*>(_grid);
  const QRect r = ProgramGrid::partsOf(grid->cellRect(index)).icon;
  return QRect(grid->viewport()->mapTo(this, r.topLeft()), r.size());
}

QRect ProxySettingPage::itemDeleteRect(int index) const {
  auto* grid = static_cast<ProgramGrid*>(_grid);
  const QRect r = ProgramGrid::partsOf(grid->cellRect(index)).deleteMark;
  return QRect(grid->viewport()->mapTo(this, r.topLeft()), r.size());
}

QRect ProxySettingPage::itemNameRect(int index) const {
  auto* grid = static_cast<ProgramGrid*>(_grid);
  const QRect r = ProgramGrid::partsOf(grid->cellRect(index)).name;
  return QRect(grid->viewport()->mapTo(this, r.topLeft()), r.size());
}

int ProxySettingPage::iconsLoading() const { return _model->iconsLoading(); }

int ProxySettingPage::iconsKept() const { return _model->iconsKept(); }

QRect ProxySettingPage::addCellRect() const {
  auto* grid = static_cast<ProgramGrid*>(_grid);
  // The add cell comes right after the last program: with 12 programs it is index 12, the second
  // cell of the second row of eleven.
  const QRect r = ProgramGrid::partsOf(grid->cellRect(_model->appCount())).add;
  return QRect(grid->viewport()->mapTo(this, r.topLeft()), r.size());
}

void ProxySettingPage::installFilePicker(ProxySettingController& controller) {
  controller.setFilePicker([](QObject* context, std::function<void(const QString&)> chosen) {
    QPointer<QObject> guard(context);
    QWidget* parent = QApplication::activeWindow();
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), QStringLiteral("exe (*.exe)"));
    // The file dialog runs its own event loop, so the context can be destroyed while it is open;
    // the callback must not run then.
    if (!guard) return;
    // Cancelling gives an empty path, which is passed on as it is, so the receiver has to accept
    // an empty string.
    chosen(QDir::toNativeSeparators(path));
  });
}

}  // namespace mirel
