#pragma once
// The page of "/login": what the service offers on the left, the login form with its two
// methods on the right. All state and actions are the route's LoginController.
#include "pages/login/login_controller.h"

#include <QWidget>

#include <functional>
#include <initializer_list>

class QLabel;
class QLineEdit;
class QPushButton;

namespace mirel {

class CommonCaptionBar;
class Picture;
class TapDetector;

class LoginPage : public QWidget {
  Q_OBJECT
 public:
  // The controller is not owned; it must outlive the page (the route parents it to the page).
  explicit LoginPage(LoginController& controller, QWidget* parent = nullptr);

  [[nodiscard]] LoginController& controller() const { return _controller; }

  // Parts that tests drive.
  [[nodiscard]] CommonCaptionBar* captionBar() const { return _captionBar; }
  [[nodiscard]] TapDetector* methodTab(LoginMethod method) const;
  [[nodiscard]] QWidget* form(LoginMethod method) const;
  [[nodiscard]] QLineEdit* phoneEdit(LoginMethod method) const;
  [[nodiscard]] QLineEdit* passwordEdit() const { return _passwordEdit; }
  [[nodiscard]] QLineEdit* codeEdit() const { return _codeEdit; }
  [[nodiscard]] TapDetector* eyeButton() const { return _eye; }
  [[nodiscard]] Picture* eyePicture() const { return _eyePicture; }
  [[nodiscard]] QPushButton* sendButton() const { return _send; }
  [[nodiscard]] TapDetector* agreementLine() const { return _agreement; }
  [[nodiscard]] Picture* agreementCheck() const { return _agreementCheck; }
  [[nodiscard]] QLabel* agreementText() const { return _agreementText; }
  [[nodiscard]] QLabel* agreementLink() const { return _agreementLink; }
  [[nodiscard]] QPushButton* loginButton() const { return _loginButton; }
  [[nodiscard]] TapDetector* updateCheckLabel() const { return _updateCheck; }

 signals:
  // "检测更新" was clicked; the update check connects here.
  void updateCheckRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _buildLeftPanel();
  QWidget* _buildRightPanel();
  QWidget* _buildPasswordForm();
  QWidget* _buildSmsForm();
  QWidget* _buildAgreementLine();
  QWidget* _buildLoginButton();
  QWidget* _buildVersionLabel(QWidget* parent);
  void _renderMethod();
  void _renderObscure();
  void _renderCountdown();
  void _renderAgreement();
  void _renderInputs();
  void _submit();
  void _submitOnEnter(std::initializer_list<QLineEdit*> inputs);

  LoginController& _controller;
  CommonCaptionBar* _captionBar = nullptr;
  TapDetector* _passwordTab = nullptr;
  TapDetector* _smsTab = nullptr;
  QWidget* _passwordForm = nullptr;
  QWidget* _smsForm = nullptr;
  QLineEdit* _passwordPhoneEdit = nullptr;
  QLineEdit* _smsPhoneEdit = nullptr;
  QLineEdit* _passwordEdit = nullptr;
  QLineEdit* _codeEdit = nullptr;
  TapDetector* _eye = nullptr;
  Picture* _eyePicture = nullptr;
  QPushButton* _send = nullptr;
  TapDetector* _agreement = nullptr;
  Picture* _agreementCheck = nullptr;
  QLabel* _agreementText = nullptr;
  QLabel* _agreementLink = nullptr;
  QPushButton* _loginButton = nullptr;
  TapDetector* _updateCheck = nullptr;
  bool _focusedOnce = false;
};

}  // namespace mirel
