#include "routes/route_host.h"

#include <QVBoxLayout>

#include "binding/service_locator.h"
#include "middleware/auth_gate.h"
#include "routes/route_table.h"
#include "utils/dialog_util.h"
#include "utils/logger.h"

namespace mirel {

RouteHost::RouteHost(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("routeHost"));
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
}

RouteHost::~RouteHost() {
  // Another navigator may have been registered since; only this host's own entry is removed.
  if (ServiceLocator::has<Navigator>() && ServiceLocator::find<Navigator>() == this)
    ServiceLocator::remove<Navigator>();
  // Each page renders its controller: pages go first, the top level before those beneath.
  delete page_.data();
  controller_.reset();
  while (!beneath_.empty()) {
    delete beneath_.back().page.data();
    beneath_.back().controller.reset();
    beneath_.pop_back();
  }
}

void RouteHost::registerAsNavigator() { ServiceLocator::putUnowned<Navigator>(this); }

const Route* RouteHost::resolve(const QString& requested) const {
  const Route* route = Routes::find(requested);
  if (!route) {
    log.warning(QStringLiteral("no route named ") + requested);
    qWarning("mirel: no route named %s", qUtf8Printable(requested));
    return nullptr;
  }
  const QString target = gate_.resolve(route->name, route->guarded);
  if (target != route->name) {
    route = Routes::find(target);
    if (!route) {
      log.warning(QStringLiteral("no route named ") + target);
      qWarning("mirel: no route named %s", qUtf8Printable(target));
      return nullptr;
    }
  }
  return route;
}

void RouteHost::takeDownCurrent() {
  // Page first, then its controller. Both are deleted later, because the caller may be
  // running inside one of them right now.
  if (page_) {
    layout_->removeWidget(page_);
    page_->hide();
    page_->deleteLater();
  }
  page_ = nullptr;
  // release() gives up ownership first; otherwise the unique_ptr would delete the controller as
  // well.
  if (controller_) controller_.release()->deleteLater();
}

void RouteHost::open(const Route& route) {
  current_ = route.name;
  std::unique_ptr<QObject> controller = route.makeController ? route.makeController() : nullptr;
  // Taken before the move, which leaves the local pointer empty. The member is set before the page
  // is made, so currentController() already answers while makePage runs.
  QObject* raw = controller.get();
  controller_ = std::move(controller);
  QWidget* page = route.makePage ? route.makePage(raw) : new QWidget;
  page_ = page;
  layout_->addWidget(page);
  page->show();
  emit routeChanged(current_);
}

void RouteHost::replace(const QString& requested) {
  const Route* route = resolve(requested);
  if (!route) return;
  takeDownCurrent();
  while (!beneath_.empty()) {
    Level level = std::move(beneath_.back());
    beneath_.pop_back();
    if (level.page) level.page->deleteLater();
    if (level.controller) level.controller.release()->deleteLater();
  }
  open(*route);
}

void RouteHost::push(const QString& requested) {
  const Route* route = resolve(requested);
  if (!route) return;
  if (page_) {
    layout_->removeWidget(page_);
    page_->hide();
  }
  beneath_.push_back(Level{current_, page_, std::move(controller_)});
  // The move above has emptied controller_, but copying a QPointer leaves the source set, so it is
  // cleared by hand.
  page_ = nullptr;
  open(*route);
}

void RouteHost::back() {
  if (DialogUtil::isDialogOpen()) {
    DialogUtil::closeDialog();
    return;
  }
  // With /main open and /settings pushed, the first call returns to /main and the next one stops
  // here.
  if (beneath_.empty()) return;
  takeDownCurrent();
  Level level = std::move(beneath_.back());
  beneath_.pop_back();
  current_ = level.route;
  controller_ = std::move(level.controller);
  page_ = level.page;
  // The QPointer is null if the page was deleted while it lay beneath.
  if (page_) {
    layout_->addWidget(page_);
    page_->show();
  }
  emit routeChanged(current_);
}

}  // namespace mirel
