#include "pages/connect_state/connection_checks.h"

#include <QPointer>

#include <memory>
#include <utility>

#include "binding/service_locator.h"
#include "pages/main/main_controller.h"
#include "services/accelerate_service.h"
#include "utils/dialog_util.h"
#include "utils/toast_loading_util.h"
#include "webview/web_page.h"

namespace mirel {

void showRealNameDialog() {
  DialogUtil::showConfirmTextDialog(
      QStringLiteral("取消"),
      [] {
        openWebPage(officialSitePage(QStringLiteral("/register")));
        DialogUtil::closeDialog();
      },
      QStringLiteral("账号未实名认证，不可使用代理\n是否前往实名？"), kCheckDialogWidth,
      ConfirmDialogOptions{QStringLiteral("前往实名"), {}, {}});
}

void showLineInvalidDialog(MainController& main) {
  QPointer<MainController> guard(&main);
  DialogUtil::showConfirmTextDialog(
      QStringLiteral("取消"),
      [guard] {
        DialogUtil::closeDialog();
        if (!guard) return;
        // The loading view shows until the fresh list is in.
        guard->setLinesLoaded(false);
        guard->lineSelectController().getLineData();
      },
      QStringLiteral("该线路已失效"), kCheckDialogWidth, ConfirmDialogOptions{QStringLiteral("刷新线路"), {}, {}});
}

void showServiceInstallDialog(AccelerateService::ServiceStep step, std::function<void(bool)> answer) {
  auto once = std::make_shared<std::function<void(bool)>>(std::move(answer));
  auto reply = [once](bool yes) {
    DialogUtil::closeDialog();
    if (*once) std::exchange(*once, {})(yes);
  };
  const bool update = step == AccelerateService::ServiceStep::update;
  DialogUtil::showConfirmTextDialog(
      QStringLiteral("取消"), [reply] { reply(true); },
      update ? QStringLiteral("全局模式的系统服务需要更新一次，更新时系统会请求管理员权限。是否现在更新？")
             : QStringLiteral("全局模式需要安装一次系统服务，安装时系统会请求管理员权限。是否现在安装？"),
      kCheckDialogWidth,
      ConfirmDialogOptions{update ? QStringLiteral("更新") : QStringLiteral("安装"), [reply] { reply(false); }, {}});
}

namespace {

// Direct stops (logout, window close) so far; 0 without an acceleration service.
quint64 stopGeneration() {
  const auto* service = ServiceLocator::find<AccelerateService>();
  return service ? service->stopGeneration() : 0;
}

}  // namespace

void checkBeforeConnecting(MainController& main, const LinePtr& line, QObject* context,
                           std::function<void()> proceed) {
  // A line that no connection can be made with says so at once: asking the service about
  // it would only end in a start that fails without a word.
  if (line) {
    if (const auto why = line->unconnectableReason()) {
      ToastLoadingUtil::showToast(*why, ToastType::error);
      return;
    }
  }
  QPointer<QObject> alive(context);
  QPointer<MainController> guard(&main);
  // A logout (or the window's close) while the service answers ends the session these checks
  // were asked for: their answers then start nothing.
  const quint64 generation = stopGeneration();
  auto wanted = [alive, guard, generation] { return alive && guard && stopGeneration() == generation; };
  main.getIsRealName([wanted, guard, line, proceed = std::move(proceed)](bool verified) mutable {
    if (!wanted()) return;
    if (!verified) {
      showRealNameDialog();
      return;
    }
    if (!line) {
      proceed();
      return;
    }
    guard->getIsLineEnable(line->feature, [wanted, guard, proceed = std::move(proceed)](bool valid) {
      if (!wanted()) return;
      if (!valid) {
        showLineInvalidDialog(*guard);
        return;
      }
      proceed();
    });
  });
}

void toggleAccelerationChecked(MainController* main, QObject* context) {
  auto* service = ServiceLocator::find<AccelerateService>();
  // The checks guard a start only: stopping must work when the service cannot answer (or
  // answers that the account or the line is no longer good).
  if (service && !service->isDisconnected()) {
    service->toggleConnection();
    return;
  }
  if (!main) return;
  // The line chosen at the time of the click is the one checked and connected.
  const LinePtr line = main->selectedLine();
  checkBeforeConnecting(*main, line, context, [line] {
    // Only a start: a connection made meanwhile (another click) is not stopped by this one.
    auto* service = ServiceLocator::find<AccelerateService>();
    if (service && service->isDisconnected()) service->toggleConnection(line);
  });
}

}  // namespace mirel
