// The reference for the start-up figures: a minimal frameless 1280x900 Qt window with one
// label in Chinese, measured exactly as the client is (first frame, resident memory).
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "startup_probe.h"

int main(int argc, char** argv) {
  mirel::probe::print("main_ms", mirel::probe::sinceStartMs());
  QApplication app(argc, argv);
  QWidget window(nullptr, Qt::FramelessWindowHint);
  window.resize(1280, 900);
  auto* column = new QVBoxLayout(&window);
  column->addWidget(new QLabel(QStringLiteral("代理连接"), &window), 0, Qt::AlignCenter);
  mirel::probe::FirstFrame probe(mirel::probe::reportStartupAndExit);
  window.installEventFilter(&probe);
  mirel::probe::print("window_ms", mirel::probe::sinceStartMs());
  window.show();
  return QApplication::exec();
}
