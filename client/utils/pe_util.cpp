#include "utils/pe_util.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <memory>
#include <optional>

#include "plugins/orvo_process_plugin.h"
#include "store/key_value_store.h"
#include "utils/display_text.h"
#include "utils/file_manager.h"
#include "utils/logger.h"
#include "utils/toast_loading_util.h"

namespace mirel {

namespace {

struct State {
  ApplicationList allApps;
  StoredValue<QString> savedApps{keys::kQuelloApps, QString()};
  OrvoProcessPlugin plugin;
  // The saved text last reported as unreadable, so that each pass does not report it again.
  std::optional<QString> reportedUnreadable;
};

State& state() {
  static State s;
  return s;
}

void save(const ApplicationList& apps) {
  state().savedApps.set(encodeApplications(apps));
  state().reportedUnreadable.reset();
}

// Whether `path` names a program file that can be listed without an icon of its own: a
// readable regular file (many command-line and portable programs carry no icon resource).
bool isReadableProgramFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isReadable();
}

// The programs of one drop that could not be added, with why, for the one message that
// ends the drop.
struct Refusals {
  QStringList names;
  QString firstReason;
  void add(const QString& path, const QString& reason) {
    if (names.isEmpty()) firstReason = reason;
    names << lastPathComponent(path);
  }
};

// One drop: the paths are handled one after the other; plugin replies continue the walk.
// The job belongs to the application object, so it finishes even when its caller is gone.
class DropJob : public QObject {
 public:
  enum class Kind { anyFile, programFiles };

  // `refusals` is shared with the job that started this one (a program file among the
  // dropped paths); only the job that owns it shows it.
  DropJob(Kind kind, QStringList paths, std::function<void(bool)> finish, std::shared_ptr<Refusals> refusals = {})
      : QObject(QCoreApplication::instance()),
        _kind(kind),
        _paths(std::move(paths)),
        _finish(std::move(finish)),
        _ownsRefusals(!refusals),
        _refusals(refusals ? std::move(refusals) : std::make_shared<Refusals>()) {}

  void next() {
    // A run of files that are not programs, handled in one go, shows its toast once: each
    // toast would replace the one before at once, and a thousand of them freeze the window.
    bool toastShown = false;
    while (_next < _paths.size()) {
      const QString path = _paths.at(_next++);
      const QString name = lastPathComponent(path);
      // The shortcut test comes first: app.exe.lnk is a shortcut.
      if (_kind == Kind::anyFile && name.contains(QStringLiteral(".lnk"))) return _addShortcut(path);
      if (_kind == Kind::programFiles) return _addProgram(path);
      if (name.contains(QStringLiteral(".exe"))) {
        // Saved at once, as a batch of its own.
        auto* job = new DropJob(Kind::programFiles, {path}, [this](bool) { next(); }, _refusals);
        job->next();
        return;
      }
      if (!toastShown) ToastLoadingUtil::showToast(QString::fromUtf8(PEUtil::kNotAProgramToast), ToastType::info);
      toastShown = true;
    }
    const bool added = PEUtil::_addApplication(_batch);
    if (_ownsRefusals) _reportRefusals();
    _finish(added);
    deleteLater();
  }

 private:
  void _reportRefusals() const {
    const Refusals& r = *_refusals;
    if (r.names.isEmpty()) return;
    // Names come from the file system: shown literally, cut when long.
    const QString first = display::line(r.names.first());
    const QString text = r.names.size() == 1
                             ? QStringLiteral("无法添加“%1”：%2").arg(first, r.firstReason)
                             : QStringLiteral("%1个文件无法添加（“%2”：%3）").arg(r.names.size()).arg(first, r.firstReason);
    ToastLoadingUtil::showToast(text, ToastType::warn);
  }

  void _addShortcut(const QString& link) {
    state().plugin.getRealPath(link, this, [this, link](PluginResult<QString> target) {
      if (!target.ok() || target.value->isEmpty()) {
        _refusals->add(link, QStringLiteral("快捷方式无法打开"));
        return next();
      }
      const QString realPath = *target.value;
      const QString appName = displayNameOf(realPath);
      const QString iconPath = FileManager::iconPathFor(FileManager::instance().getAppsIconDic(), appName);
      state().plugin.saveWinIcon(realPath, iconPath, this,
                                 [this, link, realPath, appName, iconPath](PluginResult<std::int32_t> written) {
                                   const auto icon = _iconOrDefault(written, realPath, iconPath, link);
                                   if (icon) {
                                     _batch.append({appName, *icon, link, realPath});
                                     log.info(QStringLiteral("appName:%1  , iconPath:%2 ").arg(appName, *icon));
                                     log.info(QStringLiteral("lnkPath:%1  , realPath:%2 ").arg(link, realPath));
                                   }
                                   next();
                                 });
    });
  }

  void _addProgram(const QString& path) {
    const QString appName = displayNameOf(path);
    const QString iconPath = FileManager::iconPathFor(FileManager::instance().getAppsIconDic(), appName);
    state().plugin.saveWinIcon(path, iconPath, this, [this, path, appName, iconPath](PluginResult<std::int32_t> written) {
      const auto icon = _iconOrDefault(written, path, iconPath, path);
      if (icon) {
        _batch.append({appName, *icon, QString(), path});
        log.info(QStringLiteral("appName:%1  , iconPath:%2 ").arg(appName, *icon));
        log.info(QStringLiteral("realPath:%1 ").arg(path));
      }
      next();
    });
  }

  // The entry's icon path: the written icon file; "" (the default program icon) for a
  // program file the plugin found no icon in; nullopt, with the refusal noted, when the
  // program itself cannot be listed.
  std::optional<QString> _iconOrDefault(const PluginResult<std::int32_t>& written, const QString& program, const QString& iconPath,
                         const QString& dropped) {
    if (written.ok() && *written.value == 0) return iconPath;
    if (isReadableProgramFile(program)) {
      log.info(QStringLiteral("no icon in %1, listed with the default program icon").arg(program));
      return QString();
    }
    _refusals->add(dropped, dropped == program ? QStringLiteral("程序文件不存在或无法读取")
                                               : QStringLiteral("快捷方式指向的程序不存在或无法读取"));
    return std::nullopt;
  }

  Kind _kind;
  QStringList _paths;
  qsizetype _next = 0;
  ApplicationList _batch;
  std::function<void(bool)> _finish;
  bool _ownsRefusals;
  std::shared_ptr<Refusals> _refusals;
};

std::function<void(bool)> guarded(QObject* context, std::function<void(bool)> done) {
  return [owned = context != nullptr, guard = QPointer<QObject>(context), done = std::move(done)](bool result) {
    if ((owned && !guard) || !done) return;
    done(result);
  };
}

}  // namespace

ApplicationList PEUtil::getAllApplications() {
  State& s = state();
  if (!s.allApps.isEmpty()) return s.allApps;
  const QString saved = s.savedApps.get();
  if (saved.isEmpty()) return s.allApps;
  DecodedApplications decoded = decodeApplications(saved);
  if (!decoded.problem.isEmpty() && s.reportedUnreadable != saved) {
    s.reportedUnreadable = saved;
    log.warning(decoded.problem);
  }
  s.allApps = std::move(decoded.apps);
  return s.allApps;
}

void PEUtil::dropApplication(const QStringList& paths, QObject* context, std::function<void(bool)> done) {
  (new DropJob(DropJob::Kind::anyFile, paths, guarded(context, std::move(done))))->next();
}

void PEUtil::dropApplicationByExe(const QStringList& paths, QObject* context, std::function<void(bool)> done) {
  (new DropJob(DropJob::Kind::programFiles, paths, guarded(context, std::move(done))))->next();
}

bool PEUtil::_addApplication(const ApplicationList& batch) {
  if (batch.isEmpty()) return true;
  // Starts from the saved list when nothing has been read yet, so an early drop keeps it.
  const ApplicationList old = getAllApplications();
  ApplicationList working;
  working.reserve(old.size() + batch.size());
  for (const ApplicationModel& entry : old) {
    bool replaced = false;
    for (const ApplicationModel& added : batch) {
      if (added.realPath == entry.realPath && added.appName == entry.appName) {
        replaced = true;
        break;
      }
    }
    if (!replaced) working.append(entry);
  }
  working.append(batch);
  save(working);
  state().allApps = std::move(working);
  return true;
}

void PEUtil::setApplications(const ApplicationList& apps) {
  save(apps);
  state().allApps = apps;
}

void PEUtil::resetForTests(const OrvoProcessPlugin* plugin) {
  State& s = state();
  s.allApps.clear();
  s.reportedUnreadable.reset();
  s.plugin = plugin ? *plugin : OrvoProcessPlugin();
}

}  // namespace mirel
