/*
 * Adds the splash route with two factories, one for the controller and one for the page, and joins
 * them so that the page's first painted frame starts the account check.
 */
#include "pages/splash/splash_route.h"

#include "pages/splash/splash_controller.h"
#include "pages/splash/splash_page.h"
#include "pages/widgets/common_caption_bar.h"
#include "routes/route_names.h"
#include "routes/route_table.h"

namespace mirel {

void registerSplashRoute(SplashController::AccountCheck check) {
  if (!check) check = SplashController::defaultAccountCheck();
  Routes::add(Route{
      routes::kSplash,
      [check = std::move(check)] { return std::make_unique<SplashController>(check); },
      [](QObject* controller) {
        auto* page = new SplashPage;
        // Logo and window buttons only: nobody is logged in yet.
        page->setCaptionBar(new CommonCaptionBar(false));
        // With another kind of controller the page is still built, but its first frame starts
        // nothing.
        if (auto* splash = qobject_cast<SplashController*>(controller))
          QObject::connect(page, &SplashPage::firstFrameDrawn, splash, &SplashController::onFirstFrame);
        return static_cast<QWidget*>(page);
      },
      false,
  });
}

}  // namespace mirel
