/*
 * A message-only window turns WM_CLOSE from another process into a queued call on the application
 * object's event loop. The constructor registers the class, creates the window and stores the
 * callback's address in it for the window procedure to read back. endForInstaller takes a live
 * connection down before ending that loop.
 */
#include "main/close_endpoint_win.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

#include "binding/service_locator.h"
#include "services/user_service.h"
#include "utils/logger.h"

namespace mirel {
namespace {

LRESULT CALLBACK endpointProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    auto* onClose = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Answered at once: the sender waits for the process, not for this call.
    if (onClose && *onClose && QCoreApplication::instance()) {
      // The queued call carries its own copy of the callback, so it does not depend on the
      // endpoint still existing.
      QMetaObject::invokeMethod(QCoreApplication::instance(), *onClose, Qt::QueuedConnection);
    }
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

ATOM registerClass() {
  // Registered once per process, since a second registration of the same name would fail; a failed
  // result (0) is kept too.
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = endpointProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = CloseEndpoint::kClassName;
    return RegisterClassExW(&wc);
  }();
  return atom;
}

}  // namespace

CloseEndpoint::CloseEndpoint(std::function<void()> onClose) : onClose_(std::move(onClose)) {
  if (!registerClass()) {
    log.warning(QStringLiteral("the installer's close window cannot be registered (%1)").arg(GetLastError()));
    return;
  }
  HWND window = CreateWindowExW(0, kClassName, L"Mirel Manager", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!window) {
    log.warning(QStringLiteral("the installer's close window cannot be made (%1)").arg(GetLastError()));
    return;
  }
  // Messages sent during creation arrive before this is set, hence the null test in endpointProc.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&onClose_));
  window_ = window;
}

CloseEndpoint::~CloseEndpoint() {
  // Windows only lets the creating thread destroy a window.
  if (window_) DestroyWindow(static_cast<HWND>(window_));
}

void endForInstaller() {
  log.info(QStringLiteral("the installer asked the program to end"));
  auto* teardown = ServiceLocator::find<ConnectionTeardown>();
  if (teardown && teardown->isConnected()) {
    // The exit sits in the callback so that the loop keeps running during the disconnect.
    teardown->disconnectVpn([] { QCoreApplication::exit(0); });
    return;
  }
  if (teardown) teardown->stopWithoutWaiting();
  // exit, not quit: quit would close the window, whose caption bar asks its question.
  QCoreApplication::exit(0);
}

}  // namespace mirel
