/*
 * Asks the service up to two questions before a connection: is the account verified, and is the
 * chosen line still usable. The first "no" opens a dialog and ends the attempt; `proceed` runs
 * only when nothing stands against it. The dialogs lead on to the registration page or to a fresh
 * fetch of the lines.
 */
#include "pages/main/connection_checks.h"

#include <QPointer>

#include "pages/main/main_controller.h"
#include "utils/dialog_util.h"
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
      ConfirmDialogOptions{QStringLiteral("前往实名"), {}});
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
      QStringLiteral("该线路已失效"), kCheckDialogWidth, ConfirmDialogOptions{QStringLiteral("刷新线路"), {}});
}

void checkBeforeConnecting(MainController& main, const LinePtr& line, QObject* context,
                           std::function<void()> proceed) {
  // Answers may come after the caller's object or the controller has ended; the attempt is then
  // dropped silently, without dialog or `proceed`.
  QPointer<QObject> alive(context);
  QPointer<MainController> guard(&main);
  main.getIsRealName([alive, guard, line, proceed = std::move(proceed)](bool verified) mutable {
    if (!alive || !guard) return;
    if (!verified) {
      showRealNameDialog();
      return;
    }
    // Without a line there is nothing more to ask.
    if (!line) {
      proceed();
      return;
    }
    guard->getIsLineEnable(line->feature, [alive, guard, proceed = std::move(proceed)](bool valid) {
      if (!alive || !guard) return;
      if (!valid) {
        showLineInvalidDialog(*guard);
        return;
      }
      proceed();
    });
  });
}

}  // namespace mirel
