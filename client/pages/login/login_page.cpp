#include "pages/login/login_page.h"

#include "binding/service_locator.h"
#include "build_config.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/scaled_picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/style.h"
#include "routes/navigator.h"
#include "utils/focus_mark.h"
#include "webview/web_page.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace mirel {

namespace {

constexpr int kInputHeight = 48;
constexpr int kEyeSize = 22;
// Used twice: as the inputs' side padding in makeInput and as the eye's distance from the right
// edge in eventFilter. Changing it moves both together.
constexpr int kTextInset = 18;

// The body: the background picture at the body's width, anchored at the bottom centre.
// In the normal window the picture is drawn at its own size, and only the rows a paint
// exposes are unpacked, strip by strip: the whole window's picture is never kept (a text
// cursor's blink repaints a few rows of it). Drawn at another size it is decoded for that
// size (at most the file's) once and kept.
class LoginBody : public QWidget {
 public:
  explicit LoginBody(QWidget* parent = nullptr) : QWidget(parent), _pictureSize(pictureSize(kBackground)) {}
  std::function<void()> onResize;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    p.fillRect(event->rect(), QColor::fromRgba(style::kWhite));
    if (_pictureSize.isEmpty()) return;
    const int h = qRound(width() * double(_pictureSize.height()) / _pictureSize.width());
    const QRect target(0, height() - h, width(), h);
    const qreal dpr = devicePixelRatioF();
    if (dpr == 1.0 && target.size() == _pictureSize && _paintRows(p, target, event->rect() & target)) return;
    // Never decoded larger than the file: enlarging at decode time only costs memory.
    QSize pixels(int(std::ceil(target.width() * dpr)), int(std::ceil(target.height() * dpr)));
    if (pixels.width() > _pictureSize.width()) pixels = _pictureSize;
    if (_scaled.size() != pixels) _scaled = decodePicture(kBackground, pixels);
    if (_scaled.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(target), _scaled);
  }
  void resizeEvent(QResizeEvent*) override {
    if (onResize) onResize();
  }

 private:
  static constexpr int kStripRows = 64;
  inline static const QString kBackground = QStringLiteral("login_bg.webp");

  // False when the picture has no packed rows to draw from.
  bool _paintRows(QPainter& p, const QRect& target, const QRect& exposed) {
    for (int y = exposed.top(); y <= exposed.bottom(); y += kStripRows) {
      const int rows = std::min(kStripRows, exposed.bottom() + 1 - y);
      const QImage strip = decodeOwnRows(kBackground, y - target.top(), rows);
      if (strip.isNull()) return false;
      p.drawImage(QPoint(exposed.left(), y), strip, QRect(exposed.left() - target.left(), 0, exposed.width(), rows));
    }
    return true;
  }

  QSize _pictureSize;  // the file's pixels
  QImage _scaled;      // only when drawn at another size
};

// A method tab: its text and, while current, a 3-high accent bar along its bottom.
class TabLabel : public QLabel {
 public:
  // The text sits at the top of the fixed 36, which leaves the bottom rows, 33 to 35, free for the
  // accent bar.
  explicit TabLabel(const QString& text) : QLabel(text) {
    setFixedHeight(36);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }
  void setCurrent(bool current) {
    _current = current;
    setFont(style::font(20, current ? style::kWeightSemiBold : style::kWeightRegular));
    setStyleSheet(QStringLiteral("color: %1;").arg(style::css(current ? style::kAccent : style::kTextNavy)));
    // Measured after setFont, because the semi-bold text is wider than the regular one. The bar is
    // painted across the whole widget, so this width also makes it exactly as long as the text.
    setFixedWidth(fontMetrics().horizontalAdvance(text()));
    update();
  }
  [[nodiscard]] bool isCurrent() const { return _current; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    if (!_current) return;
    QPainter p(this);
    p.fillRect(QRect(0, height() - 3, width(), 3), QColor::fromRgba(style::kAccent));
  }

 private:
  bool _current = false;
};

// The link inside the agreement line: it takes its own press, so the line does not toggle.
// The keyboard reaches it with Tab after the line itself; Enter or Space opens the page.
class AgreementLink : public QLabel {
 public:
  explicit AgreementLink(const QString& text) : QLabel(text) {
    setFocusPolicy(Qt::TabFocus);
    installFocusMark(this, 4);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QLabel::mousePressEvent(event);
    event->accept();
    open();
  }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    // Auto-repeat is left out so that holding the key down opens the page once and not over and
    // over.
    if (!event->isAutoRepeat() && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
      event->accept();
      open();
      return;
    }
    QLabel::keyPressEvent(event);
  }

 private:
  static void open() { openWebPage(officialSitePage(QStringLiteral("/termsOfService"))); }
};

QLineEdit* makeInput(const QString& hint, Qt::InputMethodHints hints) {
  auto* edit = new QLineEdit;
  edit->setPlaceholderText(hint);
  edit->setInputMethodHints(hints);
  edit->setFixedHeight(kInputHeight);
  edit->setFont(style::font(16));
  edit->setTextMargins(0, 0, 0, 0);
  // The order of the arg calls matters: the first fills %1 to %3 together, and each later call
  // fills the lowest number left, so the inset lands in %4 and the focus colour in %5.
  edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3;"
                                     " border-radius: 5px; padding: 0 %4px; lineedit-password-character: 8226; }"
                                     "QLineEdit:focus { border-color: %5; }")
                          .arg(style::css(style::kWhite), style::css(style::kTextDark),
                               style::css(style::kBorderLightGrey))
                          .arg(kTextInset)
                          .arg(style::css(style::kAccent)));
  // The placeholder's grey is set through the palette, apart from the style sheet's text colour,
  // so the hint stays lighter than typed text.
  QPalette palette = edit->palette();
  palette.setColor(QPalette::PlaceholderText, QColor::fromRgba(style::kHintGrey));
  edit->setPalette(palette);
  return edit;
}

// One labelled field group: a red "* ", the label, and 16 below it the field.
QWidget* loginForm(const QString& label, QWidget* field) {
  auto* group = new QWidget;
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  // The title is rich text, so the label is escaped; otherwise a "<" or "&" in it would be read as
  // markup.
  auto* title = new QLabel(QStringLiteral("<span style=\"color:%1\">* </span><span style=\"color:%2\">%3</span>")
                               .arg(style::css(style::kRequiredRed), style::css(style::kTextNavy), label.toHtmlEscaped()));
  title->setTextFormat(Qt::RichText);
  title->setFont(style::font(16));
  column->addWidget(title);
  column->addWidget(field);
  return group;
}

}  // namespace

LoginPage::LoginPage(LoginController& controller, QWidget* parent) : QWidget(parent), _controller(controller) {
  QVBoxLayout* column = setUpCaptionPage(this, false, &_captionBar);

  auto* body = new LoginBody(this);
  body->setObjectName(QStringLiteral("loginBody"));
  column->addWidget(body, 1);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(207, 80, 166, 0);
  row->setSpacing(0);
  row->addWidget(_buildLeftPanel(), 1, Qt::AlignTop);
  row->addSpacing(60);
  auto* divider = new QWidget(body);
  divider->setFixedSize(1, 520);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(style::css(style::kBorderLightGrey)));
  auto* dividerColumn = new QVBoxLayout;
  dividerColumn->setContentsMargins(0, 22, 0, 0);
  dividerColumn->addWidget(divider);
  dividerColumn->addStretch(1);
  row->addLayout(dividerColumn);
  row->addSpacing(60);
  row->addWidget(_buildRightPanel(), 0, Qt::AlignTop);

  QWidget* version = _buildVersionLabel(body);
  body->onResize = [body, version] {
    version->adjustSize();
    version->move(body->width() - 20 - version->width(), body->height() - 20 - version->height());
  };

  connect(&_controller, &LoginController::loginMethodChanged, this, &LoginPage::_renderMethod);
  connect(&_controller, &LoginController::obscurePasswordChanged, this, &LoginPage::_renderObscure);
  connect(&_controller, &LoginController::countdownChanged, this, &LoginPage::_renderCountdown);
  connect(&_controller, &LoginController::agreementAcceptedChanged, this, &LoginPage::_renderAgreement);
  connect(&_controller, &LoginController::secretsCleared, this, &LoginPage::_renderInputs);
  _renderMethod();
  _renderObscure();
  _renderCountdown();
  _renderAgreement();
  _renderInputs();
}

QWidget* LoginPage::_buildLeftPanel() {
  auto* panel = new QWidget;
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 44, 0, 0);
  column->setSpacing(0);
  // Two lines at a line height of 1.2 times the font size.
  QLabel* title = style::textLabel(QStringLiteral("<div style=\"line-height:120%\">全球优选<br>静态住宅ISP代理</div>"),
                                   {style::type::kHero.withWeight(style::kWeightSemiBold), style::kTextNavy, Qt::AlignLeft | Qt::AlignVCenter, Qt::RichText});
  column->addWidget(title);
  column->addSpacing(40);
  const std::pair<const char*, const char*> features[] = {
      {"login_icon_desc_1.webp", "S+品质保障"},          {"login_icon_desc_2.webp", "全球100+热门地区"},
      {"login_icon_desc_3.webp", "双ISP/单ISP/数据中心"}, {"login_icon_desc_4.webp", "99.8%成功率"},
      {"login_icon_desc_5.webp", "极速响应≤0.3S"},       {"login_icon_desc_6.webp", "HTTP(S)/SOCKS协议"},
  };
  bool first = true;
  for (const auto& [icon, text] : features) {
    if (!first) column->addSpacing(28);
    first = false;
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    line->addWidget(new Picture(QString::fromUtf8(icon), QSize(24, 24)));
    QLabel* label = style::textLabel(QString::fromUtf8(text), {style::type::kHeading, style::kTextNavy});
    label->setFixedHeight(24);
    line->addWidget(label);
    line->addStretch(1);
    column->addLayout(line);
  }
  column->addSpacing(40);
  QLabel* note = style::textLabel(QStringLiteral("注：所有线路资源仅支持在非中国大陆环境下使用！"),
                                  {style::type::kBodyLarge, style::kTextGrey});
  note->setWordWrap(true);
  column->addWidget(note);
  column->addStretch(1);
  return panel;
}

QWidget* LoginPage::_buildRightPanel() {
  auto* panel = new QWidget;
  // 424 less the two side margins of 32 leaves 360 for the content, which is the fixed width of
  // the login button. Change these numbers together.
  panel->setFixedWidth(424);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(32, 48, 32, 0);
  column->setSpacing(0);
  column->addWidget(new Picture(QStringLiteral("logo_app_bar.webp"), QSize(0, 24)), 0, Qt::AlignLeft);
  column->addSpacing(80);

  auto* tabs = new QHBoxLayout;
  tabs->setSpacing(32);
  // The detector wraps a TabLabel, and _renderMethod casts its child back to that type, so a tab
  // must not wrap anything else. A tap on the current tab also goes through changeMethod and
  // therefore clears the password and the code.
  auto makeTab = [this](const QString& text, LoginMethod method) {
    return new TapDetector([this, method] { _controller.changeMethod(method); }, 0, new TabLabel(text));
  };
  _passwordTab = makeTab(QStringLiteral("密码登录"), LoginMethod::password);
  _smsTab = makeTab(QStringLiteral("验证码登录/注册"), LoginMethod::sms);
  tabs->addWidget(_passwordTab);
  tabs->addWidget(_smsTab);
  tabs->addStretch(1);
  column->addLayout(tabs);
  column->addSpacing(32);

  // Only the current form takes space; the other keeps its state hidden.
  column->addWidget(_buildPasswordForm());
  column->addWidget(_buildSmsForm());
  column->addSpacing(32);
  column->addWidget(_buildLoginButton(), 0, Qt::AlignLeft);
  column->addStretch(1);
  return panel;
}

// Creates the widgets that the renderers and eventFilter rely on. The phone field here is separate
// from the one in the SMS form, but both write the controller's phoneInput.
QWidget* LoginPage::_buildPasswordForm() {
  _passwordForm = new QWidget;
  auto* column = new QVBoxLayout(_passwordForm);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(32);

  _passwordPhoneEdit = makeInput(QStringLiteral("请输入手机号"), Qt::ImhDialableCharactersOnly);
  column->addWidget(loginForm(QStringLiteral("手机号"), _passwordPhoneEdit));

  _passwordEdit = makeInput(QStringLiteral("请输入密码"),
                            Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase);
  // Room for the eye at the right end.
  _passwordEdit->setTextMargins(0, 0, kEyeSize + 8, 0);
  _eyePicture = new Picture(QStringLiteral("login_password_obscure.webp"), QSize(kEyeSize, kEyeSize));
  // The eye is a child of the input, outside any layout, so it lies over the field and eventFilter
  // has to position it. A tap only flips the controller's flag; the picture and the echo mode
  // follow in _renderObscure.
  _eye = new TapDetector([this] { _controller.setObscurePassword(!_controller.obscurePassword()); }, 0, _eyePicture,
                         _passwordEdit);
  // Installed after _eye is set, because the filter moves _eye on the input's resize.
  _passwordEdit->installEventFilter(this);
  column->addWidget(loginForm(QStringLiteral("密码"), _passwordEdit));

  // textEdited fires for the user's typing but not for setText, so what _renderInputs writes into
  // the fields does not come back to the controller as input.
  connect(_passwordPhoneEdit, &QLineEdit::textEdited, this, [this](const QString& t) { _controller.phoneInput = t; });
  connect(_passwordEdit, &QLineEdit::textEdited, this, [this](const QString& t) { _controller.passwordInput = t; });
  _submitOnEnter({_passwordPhoneEdit, _passwordEdit});
  return _passwordForm;
}

QWidget* LoginPage::_buildSmsForm() {
  _smsForm = new QWidget;
  auto* column = new QVBoxLayout(_smsForm);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  _smsPhoneEdit = makeInput(QStringLiteral("请输入手机号"), Qt::ImhDialableCharactersOnly);
  column->addWidget(loginForm(QStringLiteral("手机号"), _smsPhoneEdit));
  column->addSpacing(32);

  auto* codeRow = new QWidget;
  auto* row = new QHBoxLayout(codeRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  _codeEdit = makeInput(QStringLiteral("请输入验证码"), Qt::ImhDigitsOnly);
  row->addWidget(_codeEdit, 1);
  _send = new QPushButton;
  _send->setFixedSize(112, kInputHeight);
  _send->setFont(style::font(16));
  _send->setCursor(Qt::PointingHandCursor);
  _send->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %2;"
                                      " border-radius: 5px; }")
                           .arg(style::css(style::kWhite), style::css(style::kAccent)));
  connect(_send, &QPushButton::clicked, this, [this] {
    QPointer<LoginPage> self(this);
    _controller.sendSmsCode([self](bool sent) {
      // The button is disabled by the countdown, and the focus would go on to the agreement
      // line: the code typed next belongs in the code field.
      if (sent && self) self->_codeEdit->setFocus(Qt::OtherFocusReason);
    });
  });
  row->addWidget(_send);
  column->addWidget(loginForm(QStringLiteral("验证码"), codeRow));
  column->addSpacing(20);
  column->addWidget(_buildAgreementLine(), 0, Qt::AlignLeft);

  connect(_smsPhoneEdit, &QLineEdit::textEdited, this, [this](const QString& t) { _controller.phoneInput = t; });
  connect(_codeEdit, &QLineEdit::textEdited, this, [this](const QString& t) { _controller.smsCodeInput = t; });
  _submitOnEnter({_smsPhoneEdit, _codeEdit});
  return _smsForm;
}

void LoginPage::_submitOnEnter(std::initializer_list<QLineEdit*> inputs) {
  // Enter (main or keypad) in any input logs in, as the button does.
  for (QLineEdit* input : inputs) connect(input, &QLineEdit::returnPressed, this, &LoginPage::_submit);
}

QWidget* LoginPage::_buildAgreementLine() {
  auto* line = new QWidget;
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  _agreementCheck = new Picture(QStringLiteral("login_privacy_unchecked.webp"), QSize(16, 16));
  row->addWidget(_agreementCheck);
  row->addSpacing(12);
  _agreementText = style::textLabel(QStringLiteral("我已阅读并同意《"), {style::type::kBody, style::kTextDarkGrey});
  row->addWidget(_agreementText);
  _agreementLink = new AgreementLink(QStringLiteral("MirelProxy用户协议"));
  _agreementLink->setFont(style::font(14));
  _agreementLink->setStyleSheet(QStringLiteral("color: %1;").arg(style::css(style::kAccent)));
  row->addWidget(_agreementLink);
  row->addWidget(style::textLabel(QStringLiteral("》"), {style::type::kBody, style::kTextDarkGrey}));
  _agreement = new TapDetector([this] { _controller.setAgreementAccepted(!_controller.agreementAccepted()); }, 0, line);
  return _agreement;
}

QWidget* LoginPage::_buildLoginButton() {
  _loginButton = new QPushButton;
  _loginButton->setFixedSize(360, 56);
  _loginButton->setCursor(Qt::PointingHandCursor);
  _loginButton->setAccessibleName(QStringLiteral("立即登录"));
  // Reached by Tab (a click leaves the focus in the input); Enter or Space logs in.
  _loginButton->setFocusPolicy(Qt::TabFocus);
  _loginButton->setAutoDefault(true);
  installFocusMark(_loginButton, 6);
  _loginButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 6px; }")
                            .arg(style::css(style::kAccent)));
  auto* row = new QHBoxLayout(_loginButton);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addStretch(1);
  QLabel* text = style::textLabel(QStringLiteral("立即登录"), {style::type::kHeading, style::kWhite});
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(text);
  auto* arrow = new Picture(QStringLiteral("login_arrow_right.webp"), QSize(24, 24));
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(arrow);
  row->addStretch(1);
  connect(_loginButton, &QPushButton::clicked, this, &LoginPage::_submit);
  return _loginButton;
}

QWidget* LoginPage::_buildVersionLabel(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("versionBox"));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(QStringLiteral("#versionBox { background: %1; border: 1px solid %2; border-radius: 8px; }")
                         .arg(style::css(style::kWhite), style::css(style::kBorderLightGrey)));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(8);
  row->addWidget(style::textLabel(QStringLiteral("V") + QString::fromUtf8(build::kVersion),
                                  {style::type::kLead.withWeight(style::kWeightMedium), style::kTextDark}));
  _updateCheck = new TapDetector([this] { emit updateCheckRequested(); }, 0,
                                 style::textLabel(QStringLiteral("检测更新"), {style::type::kLead, style::kAccent}));
  row->addWidget(_updateCheck);
  return box;
}

// This and the two lookups below return widgets made in the constructor; whatever is not the
// password method gives the SMS one.
TapDetector* LoginPage::methodTab(LoginMethod method) const {
  return method == LoginMethod::password ? _passwordTab : _smsTab;
}

QWidget* LoginPage::form(LoginMethod method) const {
  return method == LoginMethod::password ? _passwordForm : _smsForm;
}

QLineEdit* LoginPage::phoneEdit(LoginMethod method) const {
  return method == LoginMethod::password ? _passwordPhoneEdit : _smsPhoneEdit;
}

// Inputs are rendered here too, because a number typed in one form is not copied to the other
// while typing. After "123" in the password form, the SMS field shows it once this runs on the
// switch. The secrets are still the old ones at that point and empty when secretsCleared follows.
void LoginPage::_renderMethod() {
  const LoginMethod method = _controller.loginMethod();
  static_cast<TabLabel*>(_passwordTab->child())->setCurrent(method == LoginMethod::password);
  static_cast<TabLabel*>(_smsTab->child())->setCurrent(method == LoginMethod::sms);
  _passwordForm->setVisible(method == LoginMethod::password);
  _smsForm->setVisible(method == LoginMethod::sms);
  _renderInputs();
}

void LoginPage::_renderInputs() {
  // Both forms show the one number; the secrets follow the controller (cleared on switch).
  for (QLineEdit* edit : {_passwordPhoneEdit, _smsPhoneEdit})
    if (edit->text() != _controller.phoneInput) edit->setText(_controller.phoneInput);
  // setText moves the cursor to the end and drops the undo history, so a field that already
  // matches is left alone.
  if (_passwordEdit->text() != _controller.passwordInput) _passwordEdit->setText(_controller.passwordInput);
  if (_codeEdit->text() != _controller.smsCodeInput) _codeEdit->setText(_controller.smsCodeInput);
}

void LoginPage::_renderObscure() {
  const bool obscure = _controller.obscurePassword();
  _passwordEdit->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
  _eyePicture->setPicture(obscure ? QStringLiteral("login_password_obscure.webp")
                                  : QStringLiteral("login_password_apparent.webp"));
}

// The count alone decides the button's state: at 60 it reads "60 s" and is disabled, at 0 it shows
// the send label and can be pressed again.
void LoginPage::_renderCountdown() {
  const int count = _controller.countdown();
  _send->setText(count > 0 ? QStringLiteral("%1 s").arg(count) : QStringLiteral("发送验证码"));
  _send->setEnabled(count <= 0);
}

void LoginPage::_renderAgreement() {
  _agreementCheck->setPicture(_controller.agreementAccepted() ? QStringLiteral("login_privacy_checked.webp")
                                                              : QStringLiteral("login_privacy_unchecked.webp"));
}

void LoginPage::_submit() {
  // The answer can arrive after the page is gone, so the callback holds a guarded pointer that
  // turns null with the page, not a bare this.
  QPointer<LoginPage> self(this);
  auto done = [self](bool loggedIn) {
    // After a failed login the page stays as it is, with the inputs kept for another try.
    if (!loggedIn || !self) return;
    // Leave the controller's call stack before the route (and this page) goes away.
    QTimer::singleShot(0, self.data(), [] {
      // With no navigator registered, the lookup gives null and the page stays where it is.
      if (auto* navigator = ServiceLocator::find<Navigator>()) navigator->replace(QStringLiteral("/main"));
    });
  };
  if (_controller.loginMethod() == LoginMethod::sms) {
    _controller.loginBySms(done);
  } else {
    _controller.loginByPassword(done);
  }
}

// In an input 360 wide and 48 high, the eye goes to x = 360 - 18 - 22 = 320 and y = (48 - 22) / 2
// = 13. The event is then passed on to the base class, so the input still handles its own resize.
bool LoginPage::eventFilter(QObject* watched, QEvent* event) {
  // The eye stays 18 from the password input's right edge.
  if (watched == _passwordEdit && event->type() == QEvent::Resize)
    _eye->move(_passwordEdit->width() - kTextInset - kEyeSize, (_passwordEdit->height() - kEyeSize) / 2);
  return QWidget::eventFilter(watched, event);
}

void LoginPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Focus is set on the first show only; when the page is hidden and shown again, the user's place
  // is not disturbed. The field belongs to the password form, the method a new controller starts
  // with.
  if (_focusedOnce) return;
  _focusedOnce = true;
  _passwordPhoneEdit->setFocus(Qt::OtherFocusReason);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_login_page.cpp"
