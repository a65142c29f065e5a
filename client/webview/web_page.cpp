/*
 * Funnels the interface's links through openWebPage, which uses the replacement opener when one is
 * set and QDesktopServices otherwise.
 */
#include "webview/web_page.h"

#include "build_config.h"

#include <QDesktopServices>

namespace mirel {

namespace {
UrlOpener& opener() {
  // Created on first use, so setUrlOpener works even during static initialisation; it starts
  // empty, which selects the system browser.
  static UrlOpener current;
  return current;
}
}  // namespace

void setUrlOpener(UrlOpener replacement) { opener() = std::move(replacement); }

AppBarBackOption openWebPage(const QString& url) {
  const QUrl address(url);
  if (opener()) {
    opener()(address);
  } else {
    QDesktopServices::openUrl(address);
  }
  return AppBarBackOption::close;
}

QString officialSitePage(const QString& path) {
  return QString::fromUtf8(build::kOfficialSiteUrl) + path;
}

void gotoBuy() { openWebPage(officialSitePage(QStringLiteral("/buy/6"))); }

void contactService() { openWebPage(QString::fromUtf8(build::kServiceContactUrl)); }

}  // namespace mirel
