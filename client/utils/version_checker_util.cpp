/*
 * Turns the service's answer into a decision and acts on it. checkUpdate sends the client's
 * version to api::checkVersion, and the callback gives that same text and the answer to
 * decideUpdate, which shows nothing itself. The callback then calls the installed prompts, which
 * all checks share.
 */
#include "utils/version_checker_util.h"

#include "services/device_service.h"
#include "utils/logger.h"
#include "utils/toast_loading_util.h"

#include <QCoreApplication>

namespace mirel {
namespace {

// Read when an answer arrives, not when the check starts, so an installed object must stay alive
// until it is replaced or detached.
UpdatePrompts* g_prompts = nullptr;

// Texts from the service go into the log shortened: a broken answer may be huge.
QString excerpt(const QString& text) {
  constexpr qsizetype kMax = 80;
  // Counts UTF-16 units: a text of 80 passes whole, one of 81 becomes its first 80 and the
  // ellipsis.
  return text.size() <= kMax ? text : text.left(kMax) + QStringLiteral("…");
}

}  // namespace

UpdateDecision decideUpdate(const QString& currentVersion, const std::optional<api::VersionInfo>& answer) {
  if (!answer) return UnusableAnswer{QStringLiteral("no usable answer (failed request or unreadable data)")};
  // An answer without a version counts as up to date, so it is not logged as a failure.
  if (!answer->version) return NoUpdate{};
  std::optional<SemanticVersion> newest = SemanticVersion::parse(*answer->version);
  if (!newest) return UnusableAnswer{QStringLiteral("invalid newest version \"%1\"").arg(excerpt(*answer->version))};
  std::optional<SemanticVersion> current = SemanticVersion::parse(currentVersion);
  if (!current) return UnusableAnswer{QStringLiteral("invalid client version \"%1\"").arg(excerpt(currentVersion))};
  // Only a strictly higher version is offered: 1.0.10 over 1.0.9 is, while 1.0.4+7 over 1.0.4
  // compares equal and 1.0.4-beta ranks below 1.0.4.
  if (!(*newest > *current)) return NoUpdate{};
  return UpdateOffer{std::move(*newest), answer->forceUpdate, answer->updateContent, answer->updateUrl};
}

void VersionCheckerUtil::setPrompts(UpdatePrompts* prompts) { g_prompts = prompts; }

UpdatePrompts* VersionCheckerUtil::prompts() { return g_prompts; }

void VersionCheckerUtil::checkUpdate(bool isStartup, std::function<void()> done) {
  const QString current = DeviceService::to().packageVersion();
  if (!isStartup) ToastLoadingUtil::showLoading();
  // The application is the context: the check outlives the page that started it, and the
  // loading overlay must close whatever happens to that page.
  api::checkVersion(QCoreApplication::instance(), current,
                    [isStartup, current, done = std::move(done)](std::optional<api::VersionInfo> answer) {
                      // Closed before the answer is examined, so a failed request also ends the
                      // overlay and no dialog opens while it is up.
                      if (!isStartup) ToastLoadingUtil::closeLoading();
                      const UpdateDecision decision = decideUpdate(current, answer);
                      UpdatePrompts* prompts = g_prompts;
                      if (const auto* offer = std::get_if<UpdateOffer>(&decision)) {
                        if (prompts) prompts->showUpdateDialog(*offer);
                        else log.error(QStringLiteral("update check: no dialogs to show the update with"));
                      } else {
                        if (const auto* unusable = std::get_if<UnusableAnswer>(&decision))
                          log.error(QStringLiteral("update check failed: ") + unusable->problem);
                        if (!isStartup) {
                          if (prompts) prompts->showNoUpdateDialog();
                          else log.error(QStringLiteral("update check: no dialogs to show the result with"));
                        }
                      }
                      // Reached on every branch, even when no prompts are installed; an empty
                      // function is skipped, since calling it would throw.
                      if (done) done();
                    });
}

}  // namespace mirel
