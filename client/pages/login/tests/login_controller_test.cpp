// The login controller against a hand-answered backend: the input checks in their order
// with their exact toasts, the requests as sent, accepting or refusing an answer, the SMS
// countdown driven step by step, and method switches.
#include "pages/login/login_controller.h"
#include "pages/login/tests/login_fakes.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace mirel {
namespace {

using testing::FakeBackend;
using testing::RecordingPresenter;

// Names the controller call a test makes, so that one table can drive all three entry points
// through Fixture::run.
enum class Action { sendCode, loginBySms, loginByPassword };

// Member order matters: the fake keeps a reference to the presenter, and the backend's lambdas
// capture the fake. Destruction runs in reverse, so the controller goes first and the presenter
// last.
struct Fixture {
  RecordingPresenter presenter;
  FakeBackend fake{presenter};
  std::unique_ptr<LoginController> controller = std::make_unique<LoginController>(fake.backend());
  // Stays empty until the controller reports back, which lets a test tell "not answered yet" from
  // an answer of false.
  std::optional<bool> answer;

  void run(Action action) {
    // The callback captures the fixture, so the fixture has to outlive every request that may
    // still be answered.
    auto done = [this](bool ok) { answer = ok; };
    switch (action) {
      case Action::sendCode: controller->sendSmsCode(done); break;
      case Action::loginBySms: controller->loginBySms(done); break;
      case Action::loginByPassword: controller->loginByPassword(done); break;
    }
  }
};

TEST(LoginController, StartsWithPasswordMethodHiddenPasswordAndNothingTicked) {
  RecordingPresenter presenter;
  FakeBackend fake(presenter);
  LoginController controller(fake.backend());
  EXPECT_EQ(controller.loginMethod(), LoginMethod::password);
  EXPECT_TRUE(controller.obscurePassword());
  EXPECT_EQ(controller.countdown(), 0);
  EXPECT_FALSE(controller.isCountingDown());
  EXPECT_FALSE(controller.agreementAccepted());
  EXPECT_TRUE(controller.phoneInput.isEmpty());
  EXPECT_TRUE(controller.passwordInput.isEmpty());
  EXPECT_TRUE(controller.smsCodeInput.isEmpty());
}

// One row of the input table. All three inputs are set for every action, so a row can also show
// that an input belonging to the other method is ignored.
struct InputCase {
  const char* name;
  Action action;
  bool agreement;
  QString phone;
  QString code;
  QString password;
  QString toast;  // empty: the checks pass and the request goes out
};

class LoginInputChecks : public ::testing::TestWithParam<InputCase> {};

// The row's toast picks the branch: with a text, the call must stop at that check; with none,
// exactly one request must leave with the inputs unchanged.
TEST_P(LoginInputChecks, ShowOnlyTheFirstFailingCheckOrSendTheInputsAsTyped) {
  const InputCase& c = GetParam();
  Fixture f;
  f.controller->setAgreementAccepted(c.agreement);
  f.controller->phoneInput = c.phone;
  f.controller->smsCodeInput = c.code;
  f.controller->passwordInput = c.password;
  f.run(c.action);

  if (!c.toast.isEmpty()) {
    ASSERT_EQ(f.presenter.toasts.size(), 1u);
    EXPECT_EQ(f.presenter.toasts[0].message, c.toast);
    EXPECT_EQ(f.presenter.toasts[0].type, ToastType::error);
    // A failed check is answered with false at once, before the backend is called or the loading
    // overlay opens.
    EXPECT_TRUE(f.fake.requests.empty());
    EXPECT_EQ(f.presenter.openLoadings, 0);
    EXPECT_EQ(f.answer, std::optional<bool>(false));
    return;
  }
  EXPECT_TRUE(f.presenter.toasts.empty());
  ASSERT_EQ(f.fake.requests.size(), 1u);
  const auto& request = f.fake.requests[0];
  EXPECT_EQ(request.phone, c.phone);
  // The fake copies the overlay count at the moment of the call, so a 1 here proves the overlay
  // was opened before sending and not after.
  EXPECT_EQ(request.loadingsOpenWhenSent, 1) << "the request goes out under the loading overlay";
  switch (c.action) {
    case Action::sendCode: EXPECT_EQ(request.endpoint, "sms"); break;
    case Action::loginBySms:
      EXPECT_EQ(request.endpoint, "loginBySms");
      EXPECT_EQ(request.secret, c.code);
      break;
    case Action::loginByPassword:
      EXPECT_EQ(request.endpoint, "loginByPassword");
      EXPECT_EQ(request.secret, c.password);
      break;
  }
  EXPECT_FALSE(f.answer.has_value()) << "no answer before the service has answered";
}

// The expected toasts, compared character by character; a changed wording in the controller has to
// be changed here as well.
const QString kNoAgreement = QStringLiteral("请阅读 《MirelProxy用户协议》 并同意");
const QString kNoPhone = QStringLiteral("手机号不能为空");
const QString kNoPhoneOrCode = QStringLiteral("手机号或验证码不能为空");
const QString kNoPhoneOrPassword = QStringLiteral("手机号或密码不能为空");

// SmsAgreementBeforeEmptyInputs fails two checks at once and expects the agreement toast, which
// fixes the order of the checks. The rows with spaces expect " 138 " to go out untrimmed. Each
// row's name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginInputChecks,
    ::testing::Values(
        InputCase{"CodeWithoutNumber", Action::sendCode, true, "", "", "", kNoPhone},
        InputCase{"CodeNeedsNoAgreement", Action::sendCode, false, "13800000000", "", "", ""},
        InputCase{"CodeKeepsSpaces", Action::sendCode, false, " 138 ", "", "", ""},
        InputCase{"SmsAgreementBeforeEmptyInputs", Action::loginBySms, false, "", "", "", kNoAgreement},
        InputCase{"SmsAgreementWithFilledInputs", Action::loginBySms, false, "138", "1234", "", kNoAgreement},
        InputCase{"SmsWithoutNumber", Action::loginBySms, true, "", "1234", "", kNoPhoneOrCode},
        InputCase{"SmsWithoutCode", Action::loginBySms, true, "138", "", "", kNoPhoneOrCode},
        InputCase{"SmsIgnoresPassword", Action::loginBySms, true, "138", "", "secret", kNoPhoneOrCode},
        InputCase{"SmsKeepsSpaces", Action::loginBySms, true, " 138 ", " 1234 ", "", ""},
        InputCase{"PasswordWithoutNumber", Action::loginByPassword, true, "", "", "pw", kNoPhoneOrPassword},
        InputCase{"PasswordWithoutPassword", Action::loginByPassword, true, "138", "1234", "",
                  kNoPhoneOrPassword},
        InputCase{"PasswordNeedsNoAgreement", Action::loginByPassword, false, "138", "", "pw", ""},
        InputCase{"PasswordKeepsSpaces", Action::loginByPassword, false, " 138", "", " pw ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer from the login service and its expected outcome; data without a value stands for a
// refused login.
struct AnswerCase {
  const char* name;
  std::optional<api::LoginData> data;
  bool loggedIn;
};

// Each test takes an action and an answer, so both login methods are held to the same rules for
// accepting a session.
class LoginAnswers : public ::testing::TestWithParam<std::tuple<Action, AnswerCase>> {};

TEST_P(LoginAnswers, StoreTheSessionOnlyForAUsableToken) {
  const auto& [action, c] = GetParam();
  Fixture f;
  // Needed for the SMS login, which would otherwise stop at the agreement check and send nothing;
  // the password login does not depend on it.
  f.controller->setAgreementAccepted(true);
  f.controller->phoneInput = "13800000000";
  f.controller->smsCodeInput = "1234";
  f.controller->passwordInput = "pw";
  f.run(action);
  ASSERT_EQ(f.fake.requests.size(), 1u);
  // Makes sure the overlay is open first, so that the zero after the answer shows it was really
  // closed.
  ASSERT_EQ(f.presenter.openLoadings, 1);

  f.fake.requests[0].answerLogin(c.data);

  EXPECT_EQ(f.presenter.openLoadings, 0) << "the loading overlay closes with the answer";
  EXPECT_EQ(f.answer, std::optional<bool>(c.loggedIn));
  EXPECT_TRUE(f.presenter.toasts.empty()) << "the controller adds no toast of its own";
  if (c.loggedIn) {
    // Reading through c.data is valid here because every row that expects a login carries data.
    EXPECT_EQ(f.fake.storedToken, c.data->token);
    EXPECT_EQ(f.fake.storedUsername, c.data->username);
  } else {
    // Empty optionals show that acceptSession was not called at all; a call with an empty token
    // would leave a value behind.
    EXPECT_FALSE(f.fake.storedToken.has_value());
    EXPECT_FALSE(f.fake.storedUsername.has_value());
  }
}

// Two actions times four answers give eight tests. An empty token is refused even with a name
// present, while an empty name with a token is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginAnswers,
    ::testing::Combine(::testing::Values(Action::loginBySms, Action::loginByPassword),
                       ::testing::Values(AnswerCase{"Refused", std::nullopt, false},
                                         AnswerCase{"EmptyToken", api::LoginData{"", "alice"}, false},
                                         AnswerCase{"Accepted", api::LoginData{"tok-1", "alice"}, true},
                                         AnswerCase{"AcceptedEmptyName", api::LoginData{"tok-2", ""}, true})),
    [](const auto& info) {
      // The action goes in front because both methods share the answer names: "Refused" becomes
      // "SmsRefused" and "PasswordRefused".
      const char* action = std::get<0>(info.param) == Action::loginBySms ? "Sms" : "Password";
      return std::string(action) + std::get<1>(info.param).name;
    });

TEST(LoginController, AnswerArrivingAfterTheControllerIsGoneIsDroppedAndLoadingCloses) {
  Fixture f;
  f.controller->phoneInput = "138";
  f.controller->passwordInput = "pw";
  f.run(Action::loginByPassword);
  ASSERT_EQ(f.fake.requests.size(), 1u);
  // The pending callback lives on in the fake, which ignores the context object passed to it. The
  // answer below therefore reaches the callback after its controller is destroyed, and must
  // neither store a session nor call back, yet still close the overlay.
  f.controller.reset();
  f.fake.requests[0].answerLogin(api::LoginData{"tok", "alice"});
  EXPECT_FALSE(f.answer.has_value());
  EXPECT_FALSE(f.fake.storedToken.has_value());
  EXPECT_EQ(f.presenter.openLoadings, 0);
}

// A refusal is passed on as false and starts no countdown, so another code can be requested right
// away.
TEST(LoginController, RefusedCodeRequestLeavesTheCountAtZero) {
  Fixture f;
  f.controller->phoneInput = "138";
  f.run(Action::sendCode);
  ASSERT_EQ(f.fake.requests.size(), 1u);
  f.fake.requests[0].answerSent(false);
  EXPECT_EQ(f.answer, std::optional<bool>(false));
  EXPECT_EQ(f.controller->countdown(), 0);
  EXPECT_FALSE(f.controller->isCountingDown());
  EXPECT_TRUE(f.presenter.toasts.empty());
  EXPECT_EQ(f.presenter.openLoadings, 0);
}

TEST(LoginController, SentCodeCountsDownFromSixtyOneStepPerTickAndStopsAtZero) {
  Fixture f;
  f.controller->phoneInput = "138";
  f.run(Action::sendCode);
  ASSERT_EQ(f.fake.requests.size(), 1u);
  // Attached before the answer, so that the jump from 0 to 60 is recorded as the first change.
  QSignalSpy changes(f.controller.get(), &LoginController::countdownChanged);
  f.fake.requests[0].answerSent(true);

  EXPECT_EQ(f.answer, std::optional<bool>(true));
  ASSERT_EQ(f.presenter.toasts.size(), 1u);
  EXPECT_EQ(f.presenter.toasts[0].message, QStringLiteral("发送成功"));
  EXPECT_EQ(f.presenter.toasts[0].type, ToastType::success);
  EXPECT_EQ(f.controller->countdown(), 60);
  EXPECT_TRUE(f.controller->isCountingDown());

  // The ticks are made by hand and the test does not run the event loop, so no timer event can add
  // steps between them.
  f.controller->tick();
  EXPECT_EQ(f.controller->countdown(), 59);
  // 58 more ticks take the count from 59 to 1, the last value that still counts as running.
  for (int i = 0; i < 58; ++i) f.controller->tick();
  EXPECT_EQ(f.controller->countdown(), 1);
  EXPECT_TRUE(f.controller->isCountingDown());
  f.controller->tick();
  EXPECT_EQ(f.controller->countdown(), 0);
  EXPECT_FALSE(f.controller->isCountingDown());
  f.controller->tick();
  EXPECT_EQ(f.controller->countdown(), 0) << "a stray tick never goes below zero";

  // The values 60 down to 0 make 61 signals. The stray tick at zero must not emit, or there would
  // be 62.
  ASSERT_EQ(changes.size(), 61);
  for (int i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i][0].toInt(), 60 - i);
}

TEST(LoginController, CountdownTimerDrivesTheTicks) {
  Fixture f;
  // A short interval lets all 60 steps finish well within the five-second limit below.
  f.controller->setCountdownInterval(1);
  f.controller->phoneInput = "138";
  f.run(Action::sendCode);
  ASSERT_EQ(f.fake.requests.size(), 1u);
  f.fake.requests[0].answerSent(true);
  EXPECT_EQ(f.controller->countdown(), 60);
  // Runs the event loop while it waits, which is what lets the timer fire; no tick is called by
  // hand here.
  QTRY_COMPARE_WITH_TIMEOUT(f.controller->countdown(), 0, 5000);
  EXPECT_FALSE(f.controller->isCountingDown());
}

TEST(LoginController, MethodSwitchesKeepTheNumberAndClearBothSecrets) {
  Fixture f;
  QSignalSpy methodChanges(f.controller.get(), &LoginController::loginMethodChanged);
  QSignalSpy cleared(f.controller.get(), &LoginController::secretsCleared);
  // Starting from the password method, this covers a switch in each direction and a repeat of the
  // current method: three real changes out of four calls.
  const LoginMethod sequence[] = {LoginMethod::sms, LoginMethod::password, LoginMethod::password, LoginMethod::sms};
  int expectedMethodChanges = 0;
  LoginMethod previous = f.controller->loginMethod();
  for (LoginMethod method : sequence) {
    // Refilled on every round, so that empty secrets afterwards are the work of this very call and
    // not of an earlier one.
    f.controller->phoneInput = " 13800000000";
    f.controller->passwordInput = "pw";
    f.controller->smsCodeInput = "1234";
    f.controller->changeMethod(method);
    if (method != previous) ++expectedMethodChanges;
    previous = method;
    EXPECT_EQ(f.controller->loginMethod(), method);
    EXPECT_EQ(f.controller->phoneInput, " 13800000000");
    EXPECT_TRUE(f.controller->passwordInput.isEmpty());
    EXPECT_TRUE(f.controller->smsCodeInput.isEmpty());
  }
  EXPECT_EQ(methodChanges.size(), expectedMethodChanges);
  EXPECT_EQ(cleared.size(), 4) << "also the click on the current method clears the secrets";
}

// The count starts at 60 and one tick makes it 59; switching to the password method and back must
// neither reset nor stop it.
TEST(LoginController, CountdownSurvivesMethodSwitches) {
  Fixture f;
  f.controller->phoneInput = "138";
  f.run(Action::sendCode);
  f.fake.requests[0].answerSent(true);
  f.controller->tick();
  f.controller->changeMethod(LoginMethod::password);
  f.controller->changeMethod(LoginMethod::sms);
  EXPECT_EQ(f.controller->countdown(), 59);
  EXPECT_TRUE(f.controller->isCountingDown());
}

}  // namespace
}  // namespace mirel
