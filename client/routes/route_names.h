#pragma once
// Names of the client's routes (Qt Core only, so controllers can navigate by name).
#include <QString>

namespace mirel::routes {

inline const QString kSplash = QStringLiteral("/splash");
inline const QString kLogin = QStringLiteral("/login");
inline const QString kMain = QStringLiteral("/main");
inline const QString kLineSelect = QStringLiteral("/lineSelect");
inline const QString kConnectState = QStringLiteral("/connect_state");
inline const QString kSettings = QStringLiteral("/settings");
inline const QString kProxySetting = QStringLiteral("/proxySetting");

// The route the window opens first.
inline const QString& kInitial = kSplash;

}  // namespace mirel::routes
