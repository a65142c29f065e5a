#pragma once
// The two server checks that come before every connection attempt started from the
// interface (the connection panel's button, a click on a line), with their dialogs: an
// account without real-name verification is offered the registration page, a line the
// service reports invalid is offered a fresh fetch of the lines.
#include <QObject>

#include <functional>

#include "models/line_info.h"
#include "services/accelerate_service.h"

namespace mirel {

class MainController;

inline constexpr double kCheckDialogWidth = 296;

// Asks whether the account is verified and, when `line` is set, whether the line is still
// valid; runs `proceed` when both pass. A line without an address, a usable port or a
// usable expiry is refused first, with an error toast that says which. A failed request counts as "no". Nothing runs once
// `context` is gone, or once a logout or the window's close has stopped the connection
// since the checks began.
void checkBeforeConnecting(MainController& main, const LinePtr& line, QObject* context,
                           std::function<void()> proceed);

// What the accelerate button does, wherever it is pressed (the connection panel, the tray
// menu): a running connection (or an attempt under way) is stopped at once; from
// disconnected, the chosen line of `main` is connected after the two checks. Without a main
// controller (no main page open) only a stop can happen.
void toggleAccelerationChecked(MainController* main, QObject* context);

// The two dialogs on their own.
void showRealNameDialog();
void showLineInvalidDialog(MainController& main);

// Windows: global mode found no system service, or one older than the program. Asks once
// whether to install (update) it (the system then shows its administrator prompt); `answer`
// runs once, true for "安装" ("更新").
void showServiceInstallDialog(AccelerateService::ServiceStep step, std::function<void(bool yes)> answer);

}  // namespace mirel
