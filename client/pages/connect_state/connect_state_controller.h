#pragma once
// The connection panel's controller. It holds nothing the panel reads; its one job is to put
// the stored line back as the acceleration service's current line once it is registered.
// Core layer: no widget here.
#include <QObject>

namespace mirel {

class ConnectStateController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Makes the line stored under "lastConnectedLine", if any, the acceleration service's
  // current line. A stored value that is not a line record changes nothing.
  void onReady();
};

}  // namespace mirel
