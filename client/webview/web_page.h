#pragma once
// Opening addresses in the system's default browser, and the service's pages that the
// interface links to. The opener can be replaced (tests record the address instead of
// launching a browser).
#include <QString>
#include <QUrl>

#include <functional>

namespace mirel {

// What a page opened from the interface hands back to whoever opened it.
enum class AppBarBackOption { back, close };

using UrlOpener = std::function<void(const QUrl& url)>;

// Replaces the opener; an empty function restores the system browser.
void setUrlOpener(UrlOpener opener);

// Hands `url` to the browser and answers close once it has been handed over. Whether the
// system could open it is not checked: nothing is shown to the user either way.
AppBarBackOption openWebPage(const QString& url);

// `path` ("/buy/6") on the official website.
[[nodiscard]] QString officialSitePage(const QString& path);

// The official website's purchase page.
void gotoBuy();
// The customer-service contact link.
void contactService();

}  // namespace mirel
