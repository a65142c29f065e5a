#include "pages/proxy_setting/proxy_setting_page.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHash>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QVBoxLayout>

#include <filesystem>

#include "mirel/platform/outside_file.h"

#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "pages/widgets/widget_style.h"
#include "utils/dialog_util.h"
#include "utils/display_text.h"
#include "utils/focus_mark.h"
#include "utils/text_layout.h"

namespace mirel {

namespace {

constexpr int kPadding = 24;
constexpr int kCardGap = 24;
constexpr int kCardPaddingH = 20;
constexpr int kCardPaddingTop = 18;
constexpr int kCardPaddingBottom = 16;
constexpr int kCardRowGap = 12;  // between the icon row and the description
constexpr int kDescriptionLines = 2;
constexpr int kCardRadius = 12;
constexpr int kCardIcon = 48;
constexpr QSize kSwitchSize{44, 24};
constexpr int kTipHeight = 40;
constexpr int kTipIcon = 20;
constexpr int kPanelRadius = 12;
constexpr int kPanelPadding = 16;
constexpr int kAddPicture = 80;
constexpr int kIcon = 64;
constexpr int kIconRadius = 12;
constexpr int kDeleteMark = 24;
constexpr int kDeleteOverhang = 8;  // how far the mark stands outside the icon's square
constexpr int kCellHeight = 120;
constexpr int kIconTop = 14;
constexpr int kNameGap = 8;
constexpr int kNameHeight = 20;
constexpr int kNameFont = 12;

constexpr QRgb kPanelGrey = 0xFFF7F8FA;
constexpr QRgb kIconBackground = 0xFFFFFFFF;
constexpr QRgb kMissingIcon = 0xFFE5E6EB;
constexpr QRgb kTipBackground = 0xFFF2F6FF;

const QString kReconnectQuestion = QStringLiteral("更改代理设置后，均需重新连接线路方可生效");
const QString kRemoveQuestion = QStringLiteral("是否移除应用？");
constexpr double kDialogWidth = 296;

QLabel* textLabel(const QString& text, int size, QRgb colour, int weight = style::kWeightRegular) {
  auto* label = new QLabel(text);
  label->setFont(style::font(size, weight));
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(style::css(colour)));
  return label;
}

// Where the parts of one grid cell are.
struct CellParts {
  QRect icon;
  QRect deleteMark;
  QRect name;
  QRect add;
};

CellParts cellParts(const QRect& cell) {
  CellParts parts;
  parts.icon = QRect(cell.left() + (cell.width() - kIcon) / 2, cell.top() + kIconTop, kIcon, kIcon);
  parts.deleteMark = QRect(parts.icon.right() + 1 + kDeleteOverhang - kDeleteMark, parts.icon.top() - kDeleteOverhang,
                           kDeleteMark, kDeleteMark);
  parts.name = QRect(cell.left() + 3, parts.icon.bottom() + 1 + kNameGap, cell.width() - 6, kNameHeight);
  parts.add = QRect(cell.left() + (cell.width() - kAddPicture) / 2, parts.icon.center().y() - kAddPicture / 2 + 1,
                    kAddPicture, kAddPicture);
  return parts;
}

// A mode card: outline, icon, title, switch, and the description under them. Its height comes
// from its content: the description always has room for its two lines, so both cards are the
// same size and their title rows line up whatever their texts.
class ModeCard : public QWidget {
 public:
  ModeCard(const QString& icon, const QString& title, const QString& description, Picture** switchOut,
           std::function<void()> onSwitch) {
    setObjectName(QStringLiteral("modeCard"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kCardPaddingH, kCardPaddingTop, kCardPaddingH, kCardPaddingBottom);
    column->setSpacing(kCardRowGap);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* iconPicture = new Picture(icon, QSize(kCardIcon, kCardIcon));
    iconPicture->setObjectName(QStringLiteral("modeCardIcon"));
    row->addWidget(iconPicture);
    QLabel* titleLabel = textLabel(title, 18, style::kTextDark, style::kWeightSemiBold);
    titleLabel->setObjectName(QStringLiteral("modeCardTitle"));
    row->addWidget(titleLabel);
    row->addStretch(1);
    auto* picture = new Picture(QStringLiteral("icon_switch_off.webp"), kSwitchSize);
    // Only the switch picture reacts; the rest of the card is inert.
    row->addWidget(new TapDetector(std::move(onSwitch), 0, picture));
    *switchOut = picture;
    column->addLayout(row);
    _description = textLabel(QString(), 13, style::kTextGrey);
    _description->setObjectName(QStringLiteral("modeCardDescription"));
    _description->setWordWrap(false);
    _description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Room for two lines as the label itself lays them out (its line height, not the font's
    // bare line spacing, which is less for Chinese text).
    _description->setText(QStringLiteral("国\n国"));
    _description->ensurePolished();
    _description->setFixedHeight(_description->sizeHint().height());
    _description->clear();
    _text = description;
    column->addWidget(_description);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor::fromRgba(style::kBorderLightGrey), 1));
    p.setBrush(QColor::fromRgba(style::kWhite));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
  }
  void resizeEvent(QResizeEvent*) override {
    // At most two lines, the second ending in an ellipsis when the text is longer.
    const int width = this->width() - 2 * kCardPaddingH;
    _description->setText(
        wrapLines(_text, _description->font(), width, kDescriptionLines, true).join(QLatin1Char('\n')));
  }

 private:
  QLabel* _description;
  QString _text;
};

// A grey rounded panel.
class Panel : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kPanelGrey));
    p.drawRoundedRect(rect(), kPanelRadius, kPanelRadius);
  }
};

class TipBar : public QWidget {
 public:
  TipBar() {
    setFixedHeight(kTipHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(8);
    row->addWidget(new Picture(QStringLiteral("proxy_settings_tips.webp"), QSize(kTipIcon, kTipIcon)));
    row->addWidget(textLabel(QStringLiteral("更改代理设置后（包含应用程序的添加和删除）均需重新连接线路方可生效"), 14,
                             style::kTextDarkGrey));
    row->addStretch(1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kTipBackground));
    p.drawRoundedRect(rect(), 8, 8);
  }
};

}  // namespace

// The programs of the list and, last, the add cell. Icons are read and decoded on a worker
// when first painted (only the visible ones) and kept until the list changes: an icon path
// comes from the stored list and may name a FIFO, a device or a huge file, none of which
// may hold the UI thread. Until its icon arrives a cell shows the empty square.
class ProgramGridModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  void setApps(const ApplicationList& apps) {
    beginResetModel();
    _apps = apps;
    _icons.clear();
    _loading.clear();
    ++_generation;  // icons still being decoded belong to the old list
    endResetModel();
  }
  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(_apps.size()) + 1;
  }
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || isAddCell(index.row())) return {};
    // Names come from file names and the store: shown literally, never as markup.
    if (role == Qt::DisplayRole) return display::line(_apps.at(index.row()).appName);
    if (role == Qt::ToolTipRole) return display::tooltip(_apps.at(index.row()).appName);
    return {};
  }
  [[nodiscard]] bool isAddCell(int row) const { return row == _apps.size(); }
  [[nodiscard]] const ApplicationModel& app(int row) const { return _apps.at(row); }
  [[nodiscard]] int appCount() const { return static_cast<int>(_apps.size()); }
  [[nodiscard]] int iconsLoading() const { return static_cast<int>(_loading.size()); }

  // The icon at the painted size once it has been decoded; a null pixmap while it is being
  // read, and for good when the file cannot be read or decoded.
  [[nodiscard]] QPixmap icon(int row, qreal ratio) {
    const QString path = _apps.at(row).iconPath;
    // A program without an icon of its own (no icon file): the default program icon.
    if (path.isEmpty()) {
      if (_defaultIcon.isNull()) _defaultIcon = Picture::load(QStringLiteral("proxy_settings_default_app.webp"));
      return _defaultIcon;
    }
    auto it = _icons.find(path);
    if (it != _icons.end()) return *it;
    if (!_loading.contains(path)) _startLoading(path, ratio);
    return {};
  }

 private:
  // The icon file is written by the plugin (about 66 KB); anything far larger is not one.
  static constexpr std::size_t kMaxIconFileBytes = 4u << 20;
  static constexpr int kMaxIconSide = 1024;

  // Runs on a worker: never throws, never blocks on the file.
  static QImage decode(const QString& path, int side) {
    try {
      const auto bytes = platform::readOutsideFile(std::filesystem::path(path.toStdU16String()), kMaxIconFileBytes);
      if (!bytes) return {};
      QByteArray data = QByteArray::fromStdString(*bytes);
      QBuffer buffer(&data);
      buffer.open(QIODevice::ReadOnly);
      QImageReader reader(&buffer);  // the format from the content: an ICO image named .png
      const QSize size = reader.size();
      if (size.width() > kMaxIconSide || size.height() > kMaxIconSide) return {};
      const QImage image = reader.read();
      if (image.isNull()) return {};
      return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } catch (...) {
      return {};
    }
  }

  void _startLoading(const QString& path, qreal ratio) {
    _loading.insert(path);
    const int side = qRound(kIcon * ratio);
    const quint64 generation = _generation;
    QPointer<ProgramGridModel> self(this);
    QThreadPool::globalInstance()->start([self, path, side, ratio, generation] {
      QImage image = decode(path, side);
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self, path, ratio, generation, image = std::move(image)] {
            // Still wanted: the page is there and its list has not changed meanwhile.
            if (!self || self->_generation != generation) return;
            self->_iconArrived(path, image, ratio);
          },
          Qt::QueuedConnection);
    });
  }

  void _iconArrived(const QString& path, const QImage& image, qreal ratio) {
    _loading.remove(path);
    QPixmap pixmap;
    if (!image.isNull()) {
      pixmap = QPixmap::fromImage(image);
      pixmap.setDevicePixelRatio(ratio);
    }
    _icons.insert(path, pixmap);
    for (int row = 0; row < _apps.size(); ++row) {
      if (_apps.at(row).iconPath == path) emit dataChanged(index(row), index(row));
    }
  }

  ApplicationList _apps;
  QPixmap _defaultIcon;
  QHash<QString, QPixmap> _icons;
  QSet<QString> _loading;
  quint64 _generation = 0;
};

namespace {

class ProgramGridDelegate : public QStyledItemDelegate {
 public:
  explicit ProgramGridDelegate(ProgramGridModel* model, QObject* parent)
      : QStyledItemDelegate(parent),
        _model(model),
        _add(Picture::load(QStringLiteral("proxy_settings_add_app.webp"))),
        _delete(Picture::load(QStringLiteral("proxy_setting_delete_icon.webp"))) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::SmoothPixmapTransform);
    const CellParts parts = cellParts(option.rect);
    if (_model->isAddCell(index.row())) {
      p->drawPixmap(parts.add, _add);
      if (option.state & QStyle::State_HasFocus) paintFocusRing(*p, QRectF(parts.add), 12);
      p->restore();
      return;
    }
    QPainterPath square;
    square.addRoundedRect(parts.icon, kIconRadius, kIconRadius);
    const QPixmap icon = _model->icon(index.row(), p->device()->devicePixelRatioF());
    p->fillPath(square, QColor::fromRgba(icon.isNull() ? kMissingIcon : kIconBackground));
    if (!icon.isNull()) {
      p->setClipPath(square);
      p->drawPixmap(parts.icon, icon);
      p->setClipping(false);
    }
    p->setFont(style::font(kNameFont));
    p->setPen(QColor::fromRgba(style::kTextDark));
    const QString name = p->fontMetrics().elidedText(display::line(_model->app(index.row()).appName), Qt::ElideRight,
                                                     parts.name.width());
    p->drawText(parts.name, Qt::AlignHCenter | Qt::AlignVCenter, name);
    p->drawPixmap(parts.deleteMark, _delete);
    if (option.state & QStyle::State_HasFocus) paintFocusRing(*p, QRectF(parts.deleteMark), kDeleteMark / 2.0);
    p->restore();
  }

  [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return option.rect.size();
  }

 private:
  ProgramGridModel* _model;
  QPixmap _add;
  QPixmap _delete;
};

// The grid: 11 cells per row at any width, clicks on the add picture and the delete marks,
// and the hand pointer over both. The keyboard reaches it with Tab, moves between the cells
// with the arrows and presses the cell's one control (the add picture, or the delete mark,
// which the ring marks) with Enter or Space; Delete removes too.
class ProgramGrid : public QListView {
 public:
  ProgramGrid(ProgramGridModel* model, std::function<void()> onAdd, std::function<void(int)> onDelete)
      : _model(model), _onAdd(std::move(onAdd)), _onDelete(std::move(onDelete)) {
    setObjectName(QStringLiteral("programGrid"));
    setModel(model);
    setItemDelegate(new ProgramGridDelegate(model, this));
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::TabFocus);
    setFrameShape(QFrame::NoFrame);
    setSpacing(0);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    viewport()->setMouseTracking(true);
  }

  [[nodiscard]] QRect cellRect(int row) const { return visualRect(_model->index(row)); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // Eleven per row. The list lays out in the width that remains once a scroll bar might
    // be needed, so that room is left for it here as well.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    const int width = maximumViewportSize().width() - bar;
    setGridSize(QSize(width / ProxySettingPage::kColumns, kCellHeight));
    QListView::resizeEvent(event);
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
    event->accept();
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    if (!index.isValid()) return;
    const int row = index.row();
    const CellParts parts = cellParts(cellRect(row));
    if (_model->isAddCell(row)) {
      if (parts.add.contains(at)) _onAdd();
    } else if (parts.deleteMark.contains(at)) {
      _onDelete(row);
    }
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    const QPoint at = event->position().toPoint();
    viewport()->setCursor(_isActive(at) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QListView::mouseMoveEvent(event);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }

  void focusInEvent(QFocusEvent* event) override {
    if (!currentIndex().isValid() && _model->rowCount() > 0) setCurrentIndex(_model->index(0));
    QListView::focusInEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    const QModelIndex current = currentIndex();
    if (plain && current.isValid()) {
      const int key = event->key();
      const bool press = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
      if (press && _model->isAddCell(current.row())) {
        event->accept();
        _onAdd();
        return;
      }
      if ((press || key == Qt::Key_Delete) && !_model->isAddCell(current.row())) {
        event->accept();
        _onDelete(current.row());
        return;
      }
    }
    QListView::keyPressEvent(event);
  }

 private:
  [[nodiscard]] bool _isActive(const QPoint& at) const {
    const QModelIndex index = indexAt(at);
    if (!index.isValid()) return false;
    const CellParts parts = cellParts(cellRect(index.row()));
    return _model->isAddCell(index.row()) ? parts.add.contains(at) : parts.deleteMark.contains(at);
  }

  ProgramGridModel* _model;
  std::function<void()> _onAdd;
  std::function<void(int)> _onDelete;
};

}  // namespace

ProxySettingPage::ProxySettingPage(ProxySettingController* controller, QWidget* parent)
    : QWidget(parent), _controller(controller ? controller : &ProxySettingController::registered()) {
  setObjectName(QStringLiteral("proxySettingPage"));
  if (!_controller->hasFilePicker()) installFilePicker(*_controller);
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgba(style::kWhite));
  setPalette(pal);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column->setSpacing(16);

  auto* cards = new QHBoxLayout;
  cards->setSpacing(kCardGap);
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
  column->addWidget(new TipBar);

  // The program area; in global mode the same room stays empty.
  auto* panel = new Panel;
  _programArea = panel;
  panel->setObjectName(QStringLiteral("programArea"));
  QSizePolicy keep = panel->sizePolicy();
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
  auto* addPicture = new Picture(QStringLiteral("proxy_settings_add_app.webp"), QSize(kAddPicture, kAddPicture));
  _emptyAdd = new TapDetector([this] { if (_controller) _controller->selectFile(); }, 0, addPicture);
  _emptyAdd->setObjectName(QStringLiteral("emptyAddButton"));
  emptyColumn->addWidget(_emptyAdd, 0, Qt::AlignHCenter);
  QLabel* emptyText =
      textLabel(QStringLiteral("将应用程序拖拽到此处或\n点击【+】进行应用程序(.exe文件)的添加"), 14, style::kTextGrey);
  emptyText->setAlignment(Qt::AlignHCenter);
  emptyText->setObjectName(QStringLiteral("emptyText"));
  emptyColumn->addWidget(emptyText, 0, Qt::AlignHCenter);
  emptyColumn->addStretch(1);
  _programStack->addWidget(empty);

  _model = new ProgramGridModel(this);
  _grid = new ProgramGrid(
      _model, [this] { if (_controller) _controller->selectFile(); }, [this](int row) { _askRemoval(row); });
  _programStack->addWidget(_grid);
  column->addWidget(panel, 1);

  column->addWidget(textLabel(QStringLiteral("注意：所有线路资源仅支持在非中国大陆环境下使用！"), 14,
                              style::kTextGrey));

  connect(_controller, &ProxySettingController::proxyAllChanged, this, [this] { _render(); });
  connect(_controller, &ProxySettingController::appsChanged, this, [this] {
    _model->setApps(_controller->apps());
    _render();
  });
  _model->setApps(_controller->apps());
  _render();
}

ProxySettingPage::~ProxySettingPage() = default;

void ProxySettingPage::_render() {
  if (!_controller) return;
  const bool all = _controller->proxyAll();
  _globalSwitch->setPicture(all ? QStringLiteral("icon_switch_on.webp") : QStringLiteral("icon_switch_off.webp"));
  _partSwitch->setPicture(all ? QStringLiteral("icon_switch_off.webp") : QStringLiteral("icon_switch_on.webp"));
  _programArea->setVisible(!all);
  _programStack->setCurrentIndex(_controller->apps().isEmpty() ? 0 : 1);
}

void ProxySettingPage::_onSwitch(bool all) {
  if (!_controller) return;
  if (_controller->requestProxyType(all) != ProxySettingController::ModeChange::askToReconnect) return;
  QPointer<ProxySettingController> controller = _controller;
  DialogUtil::showConfirmTextDialog(
      QStringLiteral("我知道了"),
      [controller, all] {
        if (controller) controller->reconnectWithProxyType(all);
        DialogUtil::closeDialog();
      },
      kReconnectQuestion, kDialogWidth, ConfirmDialogOptions{QStringLiteral("立即重连"), {}});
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
        const auto at = controller->apps().indexOf(entry);
        if (at >= 0) controller->removeAt(static_cast<int>(at));
      },
      kRemoveQuestion, kDialogWidth, ConfirmDialogOptions{QStringLiteral("确认移除"), {}});
}

QRect ProxySettingPage::itemIconRect(int index) const {
  auto* grid = static_cast<ProgramGrid*>(_grid);
  const QRect r = cellParts(grid->cellRect(index)).icon;
  return QRect(grid->viewport()->mapTo(this, r.topLeft()), r.size());
}

QRect ProxySettingPage::itemDeleteRect(int index) const {
  auto* grid = static_cast<ProgramGrid*>(_grid);
  const QRect r = cellParts(grid->cellRect(index)).deleteMark;
  return QRect(grid->viewport()->mapTo(this, r.topLeft()), r.size());
}

QRect ProxySettingPage::itemNameRect(int index) const {
  auto* grid = static_cast<ProgramGrid*>(_grid);
  const QRect r = cellParts(grid->cellRect(index)).name;
  return QRect(grid->viewport()->mapTo(this, r.topLeft()), r.size());
}

int ProxySettingPage::iconsLoading() const { return _model->iconsLoading(); }

QRect ProxySettingPage::addCellRect() const {
  auto* grid = static_cast<ProgramGrid*>(_grid);
  const QRect r = cellParts(grid->cellRect(_model->appCount())).add;
  return QRect(grid->viewport()->mapTo(this, r.topLeft()), r.size());
}

void ProxySettingPage::installFilePicker(ProxySettingController& controller) {
  controller.setFilePicker([](QObject* context, std::function<void(const QString&)> chosen) {
    QPointer<QObject> guard(context);
    QWidget* parent = QApplication::activeWindow();
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), QStringLiteral("exe (*.exe)"));
    if (!guard) return;
    chosen(QDir::toNativeSeparators(path));
  });
}

}  // namespace mirel
