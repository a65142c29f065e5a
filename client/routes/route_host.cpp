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
  if (ServiceLocator::has<Navigator>() && ServiceLocator::find<Navigator>() == this)
    ServiceLocator::remove<Navigator>();
  // The page renders the controller: it goes first.
  delete page_.data();
  controller_.reset();
}

void RouteHost::registerAsNavigator() { ServiceLocator::putUnowned<Navigator>(this); }

void RouteHost::replace(const QString& requested) {
  const Route* route = Routes::find(requested);
  if (!route) {
    log.warning(QStringLiteral("no route named ") + requested);
    qWarning("mirel: no route named %s", qUtf8Printable(requested));
    return;
  }
  const QString target = AuthGate::resolve(route->name, route->guarded);
  if (target != route->name) {
    route = Routes::find(target);
    if (!route) {
      log.warning(QStringLiteral("no route named ") + target);
      qWarning("mirel: no route named %s", qUtf8Printable(target));
      return;
    }
  }

  // Take the old route down: page first, then its controller. Both are deleted later,
  // because the caller may be running inside one of them right now.
  if (page_) {
    layout_->removeWidget(page_);
    page_->hide();
    page_->deleteLater();
  }
  page_ = nullptr;
  if (controller_) controller_.release()->deleteLater();

  current_ = route->name;
  std::unique_ptr<QObject> controller = route->makeController ? route->makeController() : nullptr;
  QObject* raw = controller.get();
  controller_ = std::move(controller);
  QWidget* page = route->makePage ? route->makePage(raw) : new QWidget;
  page_ = page;
  layout_->addWidget(page);
  page->show();
  emit routeChanged(current_);
}

void RouteHost::back() {
  if (DialogUtil::isDialogOpen()) DialogUtil::closeDialog();
}

}  // namespace mirel
