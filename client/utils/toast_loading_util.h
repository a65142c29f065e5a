#pragma once
// Toasts and the loading overlay, callable from any layer. The core never draws: it hands
// the request to the presenter that the window's overlay layer installs (UI layer), or to
// a recording presenter in tests.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace mirel {

enum class ToastType { success, warn, error, info };

class OverlayPresenter {
 public:
  virtual ~OverlayPresenter() = default;
  virtual void showToast(const QString& message, ToastType type) = 0;
  // Adds one loading overlay to the loading group.
  virtual void showLoading() = 0;
  // Removes every loading overlay; toasts stay.
  virtual void closeLoadingGroup() = 0;
};

class ToastLoadingUtil {
 public:
  // The presenter is not owned; pass nullptr to detach it (then calls do nothing).
  static void setPresenter(OverlayPresenter* presenter);
  [[nodiscard]] static OverlayPresenter* presenter();

  static void showToast(const QString& message, ToastType type);
  static void showLoading();
  static void closeLoading();

  // Opens a loading overlay, starts `action`, and when the action hands back its value
  // closes the whole loading group and passes the value to `then`. `then` is dropped if
  // `context` is gone by then; the loading group is closed either way. The action must
  // call its completion exactly once; extra calls are ignored.
  template <class T>
  static void perform(QObject* context, std::function<void(std::function<void(T)>)> action,
                      std::function<void(T)> then) {
    showLoading();
    auto done = std::make_shared<bool>(false);
    QPointer<QObject> guard(context);
    action([done, guard, then = std::move(then)](T value) {
      if (*done) return;
      *done = true;
      closeLoading();
      if (guard && then) then(std::move(value));
    });
  }
};

}  // namespace mirel
