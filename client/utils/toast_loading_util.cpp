/*
 * Passes toast and loading requests on to the one presenter shared by the whole process, and drops
 * them silently while none is set.
 */
#include "utils/toast_loading_util.h"

namespace mirel {
namespace {
// Not owned, so it must be detached before the presenter is destroyed.
OverlayPresenter* g_presenter = nullptr;
}

void ToastLoadingUtil::setPresenter(OverlayPresenter* presenter) { g_presenter = presenter; }
OverlayPresenter* ToastLoadingUtil::presenter() { return g_presenter; }

void ToastLoadingUtil::showToast(const QString& message, ToastType type) {
  if (g_presenter) g_presenter->showToast(message, type);
}

void ToastLoadingUtil::showLoading() {
  if (g_presenter) g_presenter->showLoading();
}

void ToastLoadingUtil::closeLoading() {
  if (g_presenter) g_presenter->closeLoadingGroup();
}

}  // namespace mirel
