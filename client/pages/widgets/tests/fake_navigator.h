#pragma once
// A navigator that records what the pages ask of it, registered while it lives.
#include "binding/service_locator.h"
#include "routes/navigator.h"

#include <QStringList>

namespace mirel::testing {

class FakeNavigator : public Navigator {
 public:
  FakeNavigator() { ServiceLocator::putUnowned<Navigator>(this); }
  ~FakeNavigator() override { ServiceLocator::remove<Navigator>(); }
  FakeNavigator(const FakeNavigator&) = delete;
  FakeNavigator& operator=(const FakeNavigator&) = delete;

  void replace(const QString& route) override { replaced << route; }
  void push(const QString& route) override { pushed << route; }
  void back() override { ++backs; }
  [[nodiscard]] QString currentRoute() const override { return replaced.isEmpty() ? QString() : replaced.last(); }

  QStringList replaced;
  QStringList pushed;
  int backs = 0;
};

}  // namespace mirel::testing
