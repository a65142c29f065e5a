#pragma once
// The two standard buttons: 40 high, radius 8, label 16 px semi-bold. `confirm` is the
// primary (right-hand) action, `cancel` the secondary one.
#include <QPushButton>
#include <QString>

#include <functional>

namespace mirel {

class CommonButtons {
 public:
  [[nodiscard]] static QPushButton* confirm(std::function<void()> onPressed, const QString& label,
                                            int width, QWidget* parent = nullptr);
  [[nodiscard]] static QPushButton* cancel(std::function<void()> onPressed, const QString& label,
                                           int width, QWidget* parent = nullptr);
};

}  // namespace mirel
