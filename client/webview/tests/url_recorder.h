#pragma once
// Records the addresses handed to the browser while it lives, instead of opening them.
#include "webview/web_page.h"

#include <QStringList>

namespace mirel::testing {

class UrlRecorder {
 public:
  UrlRecorder() {
    setUrlOpener([this](const QUrl& url) { opened << url.toString(); });
  }
  ~UrlRecorder() { setUrlOpener({}); }
  UrlRecorder(const UrlRecorder&) = delete;
  UrlRecorder& operator=(const UrlRecorder&) = delete;

  QStringList opened;
};

}  // namespace mirel::testing
