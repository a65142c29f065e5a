#pragma once
// Where the connection learns its proxy mode. The acceleration service reads the mode only
// through this interface, so that it needs nothing of the page that changes the mode.
#include "store/key_value_store.h"

namespace mirel {

class ProxyModeSource {
 public:
  virtual ~ProxyModeSource() = default;
  // true: the machine-wide tunnel; false: per-application redirection.
  [[nodiscard]] virtual bool proxyAll() const = 0;
};

// The mode as stored under "proxy_type" (the tunnel when nothing is stored). The proxy
// settings page stores a new mode before it asks for the reconnect, so a start always reads
// the mode the user chose last.
class StoredProxyMode : public ProxyModeSource {
 public:
  [[nodiscard]] bool proxyAll() const override { return stored_.get(); }

 private:
  StoredValue<bool> stored_{keys::kProxyType, true};
};

}  // namespace mirel
