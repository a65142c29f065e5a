#pragma once
// The update check: asks the service for the newest client version and puts up the
// update dialog when it is newer than this client. Core layer: the dialogs are drawn by
// the prompts that the UI installs (see version_checker_dialogs.h).
#include "http/api.h"
#include "utils/version_checker_semver.h"

#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace mirel {

// What the update dialog offers.
struct UpdateOffer {
  SemanticVersion newest;
  bool forceUpdate = false;
  QString updateContent;  // empty when the answer had none
  QString updateUrl;      // empty when the answer had none
};

// The three ways a check ends. `problem` explains an unusable answer (it is logged).
struct NoUpdate {};
struct UnusableAnswer {
  QString problem;
};
using UpdateDecision = std::variant<UpdateOffer, NoUpdate, UnusableAnswer>;

// Decides from this client's version text and the service's answer (nullopt: the request
// failed or its data could not be read).
[[nodiscard]] UpdateDecision decideUpdate(const QString& currentVersion,
                                          const std::optional<api::VersionInfo>& answer);

// Puts the dialogs up. Each call shows one dialog and returns at once.
class UpdatePrompts {
 public:
  virtual ~UpdatePrompts() = default;
  virtual void showUpdateDialog(const UpdateOffer& offer) = 0;
  virtual void showNoUpdateDialog() = 0;
};

class VersionCheckerUtil {
 public:
  // The prompts are not owned; nullptr detaches them (a dialog asked for is then logged).
  static void setPrompts(UpdatePrompts* prompts);
  [[nodiscard]] static UpdatePrompts* prompts();

  // One check. On demand (`isStartup` false) the loading overlay shows while the request
  // runs and the check always ends in one of the two dialogs. At start-up nothing shows
  // unless the service offers a newer version. `done` runs once the request has finished
  // and any dialog is up (not when it closes). Checks are independent of each other and
  // of whoever started them.
  static void checkUpdate(bool isStartup = false, std::function<void()> done = {});

  // The quiet check of the main page's first showing.
  static void checkUpdateAtStartup() { checkUpdate(true); }
};

}  // namespace mirel
