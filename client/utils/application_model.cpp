#include "utils/application_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirel {

namespace {

// These keys are part of the saved text: after a rename, initModel() would reject entries written
// before it.
constexpr const char* kAppName = "appName";
constexpr const char* kIconPath = "iconPath";
constexpr const char* kLnkPath = "lnkPath";
constexpr const char* kRealPath = "realPath";

std::optional<QString> stringAt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // The type is checked first because get<std::string>() throws on a number or null.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

std::optional<ApplicationModel> ApplicationModel::initModel(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto appName = stringAt(json, kAppName);
  auto iconPath = stringAt(json, kIconPath);
  auto lnkPath = stringAt(json, kLnkPath);
  auto realPath = stringAt(json, kRealPath);
  // Only missing or non-string values reject the entry; an empty string passes, as lnkPath may be
  // "".
  if (!appName || !iconPath || !lnkPath || !realPath) return std::nullopt;
  // Follows the declaration order of the fields; all are QString, so a swap would still compile.
  return ApplicationModel{*appName, *iconPath, *lnkPath, *realPath};
}

nlohmann::ordered_json ApplicationModel::getJsonWithModel(const ApplicationModel& model) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json[kAppName] = model.appName.toStdString();
  json[kIconPath] = model.iconPath.toStdString();
  json[kLnkPath] = model.lnkPath.toStdString();
  json[kRealPath] = model.realPath.toStdString();
  return json;
}

QString ApplicationModel::processName() const { return lastPathComponent(realPath); }

QString lastPathComponent(const QString& path) {
  // Both separators everywhere: Windows takes the slash as one too, and Qt hands out paths
  // written with it; a file name never holds either.
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
  // With no separator cut is -1 and mid(0) returns the whole text; for "C:\Tools/app.exe" it is
  // max(2, 8) = 8, giving "app.exe"; a trailing separator gives "".
  return path.mid(cut + 1);
}

QString displayNameOf(const QString& path) {
  QString name = lastPathComponent(path);
  // Removes each match, not just a suffix: "my.exe.tool.exe" becomes "my.tool", while "App.EXE"
  // stays unchanged.
  name.remove(QStringLiteral(".exe"), Qt::CaseSensitive);
  return name;
}

QString encodeApplications(const ApplicationList& apps) {
  // Made an array explicitly so that an empty list is written as "[]" and not as "null", which
  // decodeApplications() would report as a problem.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const ApplicationModel& app : apps) array.push_back(ApplicationModel::getJsonWithModel(app));
  // QString always converts to valid UTF-8, so the replace handler never has work to do.
  return QString::fromStdString(array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

DecodedApplications decodeApplications(const QString& text) {
  DecodedApplications result;
  const nlohmann::json json = nlohmann::json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
  // Empty text ends here too, as it is not valid JSON.
  if (json.is_discarded()) {
    result.problem = QStringLiteral("saved applications are not JSON");
    return result;
  }
  if (!json.is_array()) {
    result.problem = QStringLiteral("saved applications are not a JSON array");
    return result;
  }
  int skipped = 0;
  for (const nlohmann::json& element : json) {
    if (auto app = ApplicationModel::initModel(element)) {
      result.apps.append(std::move(*app));
    } else {
      ++skipped;
    }
  }
  if (skipped > 0)
    result.problem = QStringLiteral("%1 saved application(s) without the four text fields were left out").arg(skipped);
  return result;
}

}  // namespace mirel
