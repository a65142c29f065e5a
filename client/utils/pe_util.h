#pragma once
// The per-application list: adds programs (from program files or shortcuts to them, with
// icons and targets from the per-process plugin), keeps the list in memory and saves it
// under "QUELLO_APPS" as compact JSON text. Static operations, one list for the whole run.
// Core layer.
#include <QObject>
#include <QStringList>

#include <functional>

#include "utils/application_model.h"

namespace mirel {

class OrvoProcessPlugin;

class PEUtil {
 public:
  // The list: read from the store while the list in memory is empty, else the memory.
  // A saved text that cannot be read gives an empty list and one log line; the text stays
  // in the store until the list is changed.
  [[nodiscard]] static ApplicationList getAllApplications();

  // Adds the dropped or chosen paths, one after the other: shortcuts (".lnk" anywhere in
  // the name, tested first) through their target, program files (".exe") each saved at
  // once, anything else an info toast (once for a run of such files handled in one go,
  // which would otherwise replace each other at once). A program in which the plugin finds
  // no icon (many command-line and portable programs) is listed with iconPath "", which the
  // page shows as the default program icon. A path that cannot be added at all (a shortcut
  // that does not resolve, a program file that is not there or cannot be read) is left out,
  // and the drop ends with one warning toast that names it and says why. `done` runs once
  // with the result unless `context` is gone; the work itself finishes either way.
  static void dropApplication(const QStringList& paths, QObject* context, std::function<void(bool)> done);
  static void dropApplicationByExe(const QStringList& paths, QObject* context, std::function<void(bool)> done);

  // Appends the batch; an old entry with the same realPath and appName as a new one is
  // dropped first, so a program added again moves to the end. Saves the list (unless the
  // batch is empty: nothing changed). Always true.
  static bool _addApplication(const ApplicationList& batch);
  // Replaces the list and saves it.
  static void setApplications(const ApplicationList& apps);

  // Tests: forget the list in memory and talk through `plugin` (nullptr: the default,
  // the registered native host).
  static void resetForTests(const OrvoProcessPlugin* plugin = nullptr);

  static constexpr const char* kNotAProgramToast = "请选择“.exe”类型的文件";
};

}  // namespace mirel
