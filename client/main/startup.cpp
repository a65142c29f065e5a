#include "main/startup.h"

#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QThreadPool>

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "binding/service_locator.h"
#include "main/app_settings.h"
#include "main/app_window.h"
#if defined(Q_OS_WIN)
#include "main/close_endpoint_win.h"
#endif
#include "main/error_hook.h"
#include "main/screen_fit.h"
#include "main/single_instance.h"
#include "main/tray_icon.h"
#include "middleware/auth_gate.h"
#include "mirel/platform/folders.h"
#include "pages/connect_state/connect_state_route.h"
#include "pages/login/login_route.h"
#include "pages/connect_state/connection_checks.h"
#include "pages/main/main_controller.h"
#include "pages/main/main_route.h"
#include "pages/settings/settings_route.h"
#include "pages/splash/splash_page.h"
#include "pages/splash/splash_route.h"
#include "pages/widgets/scaled_picture.h"
#include "plugins/native_host.h"
#include "routes/route_host.h"
#include "routes/route_names.h"
#include "store/key_value_store.h"
#include "utils/design_tokens.h"
#include "utils/log_file.h"
#include "utils/logger.h"
#include "pages/widgets/version_checker_dialogs.h"

#include "binding/global_binding.h"
#include "pages/splash/splash_controller.h"
#include "services/splash_account_check.h"
#include "services/user_service.h"

namespace mirel {

void registerRoutes(RouteWiring wiring) {
  // One line per page folder; the order is the table's order.
  registerSplashRoute(std::move(wiring.accountCheck));
  registerLoginRoute();
  registerMainRoute(std::move(wiring.whenMainReady));
  registerConnectStateRoute();
  registerSettingsRoute();
}

int runMirelManager(int argc, char** argv, const StartupObserver& observer) {
#if defined(__GLIBC__)
  // Pictures and their decoders' buffers are large and short-lived. glibc raises its mmap
  // threshold to the size of each such block freed, so that later ones land in the heap, where
  // the holes they leave stay resident; a fixed threshold gives them back to the system.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  // The pictures of the first frame are unpacked on a second core meanwhile. The caption bar's
  // comes first, as the splash page is built before it is drawn.
  prefetchPictures({{QStringLiteral("common_caption_bar_bg.webp"), {}}, {QStringLiteral("bg_splash.webp"), {}}});

#if !defined(Q_OS_WIN)
  addBundledFonts(bundledFontFolder());
#endif

  // 1. The error hook is part of the application object's event delivery.
  MirelApplication app(argc, argv);
  // One program per user and store: a later start brings the running one's window forward and
  // ends before it touches the store.
  SingleInstance instance(platform::documentsFolder() / "MirelStorage.gs", platform::applicationSupportFolder());
  QString instanceWhy;
  switch (instance.claim(&instanceWhy)) {
    case SingleInstance::Role::first:
      if (!instanceWhy.isEmpty()) std::fprintf(stderr, "mirel: running without the one-program guard: %s\n", qPrintable(instanceWhy));
      break;
    case SingleInstance::Role::handedOver:
      std::fprintf(stderr, "mirel: Mirel Manager is already running; its window was brought to the front\n");
      return 0;
    case SingleInstance::Role::unreachable:
      std::fprintf(stderr, "mirel: Mirel Manager is already running but does not answer: %s\n", qPrintable(instanceWhy));
      QMessageBox::warning(nullptr, QStringLiteral("Mirel Manager"), QStringLiteral("Mirel Manager 已在运行，但没有响应，请稍后再试。"));
      return 1;
  }
  // Displays smaller than the canvas draw it smaller; set before the window exists and before
  // anything is sized for a display's pixels.
  ScreenFit screenFit(QSize(tokens::kWindowWidth, tokens::kWindowHeight));
  // The logo's size depends on the screen, known from here on.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    prefetchPicture(QStringLiteral("logo_splash.webp"), SplashArt::logoPixels(screen->devicePixelRatio()));

  // 2. The store is read before any page can ask for a value.
  KeyValueStore::open();
  // The log for support, in the application-support folder.
  LogFile* logFile = LogFile::openForApplication();
  log.info(QStringLiteral("starting"));

  applyAppSettings(app);

  // The tray icon follows the acceleration service once it is made (after the first frame).
  QPointer<TrayIcon> tray;
  GlobalBinding::dependencies([&tray](AccelerateService& service) {
    if (tray) tray->attach(service);
#if defined(Q_OS_WIN)
    // Only the Windows tunnel needs a system service; it asks over the window.
    service.setServicePrompt(showServiceInstallDialog);
#endif
  });
  // The splash configures the HTTP client, registers the device service and confirms the
  // session. The update check draws its dialogs into the window's overlay layer; the main
  // page's first showing starts the quiet one.
  registerRoutes({runSplashAccountCheck, [](MainController&) { VersionCheckerUtil::checkUpdateAtStartup(); }});
  UpdateDialogs::install();

  // The native host loads the per-process plugin now; the client goes on without it when
  // it cannot be loaded (per-application mode then has nothing to talk to).
  auto& nativeHost = ServiceLocator::put(std::make_unique<NativePluginHost>());
  if (const QString why = nativeHost.loadProcessPlugin(); !why.isEmpty()) {
    std::fprintf(stderr, "mirel: per-process plugin not loaded: %s\n", qPrintable(why));
    log.error(QStringLiteral("per-process plugin not loaded: ") + why);
  }
  // The tunnel component likewise: without it a global-mode start fails cleanly.
  if (const QString why = nativeHost.loadTunnelPlugin(); !why.isEmpty()) {
    std::fprintf(stderr, "mirel: tunnel component not loaded: %s\n", qPrintable(why));
    log.error(QStringLiteral("tunnel component not loaded: ") + why);
  }

  AppWindow window;
  window.install();
  TrayIcon trayIcon(window);
  tray = &trayIcon;
  instance.setShowHandler([&trayIcon] {
    std::fprintf(stderr, "mirel: a later start asked for the window\n");
    trayIcon.showWindow();
  });
#if defined(Q_OS_WIN)
  // The installer and the uninstaller end a running program through it.
  CloseEndpoint closeEndpoint(endForInstaller);
#endif
  window.routeHost()->setAuthGate(AuthGate([] { return UserService::to().gotToken(); }));
  if (observer.windowCreated) observer.windowCreated(window);
  // 3. The first route opens; the window shows (the splash may draw before it appears).
  window.routeHost()->replace(routes::kInitial);
  window.showReady();

  const int code = QApplication::exec();
  // Work handed to the pool (reading answers, letting go of old lists) ends before anything it
  // may touch is torn down.
  QThreadPool::globalInstance()->waitForDone();
  ServiceLocator::reset();
  log.info(QStringLiteral("ended"));
  if (logFile) logFile->flush();
  return code;
}

}  // namespace mirel
