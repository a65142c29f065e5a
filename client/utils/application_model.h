#pragma once
// One program of the per-application list, its JSON form, and the text form of the whole
// list as the store keeps it (compact JSON, keys in the order appName, iconPath, lnkPath,
// realPath). Core layer.
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace mirel {

struct ApplicationModel {
  QString appName;   // the program's file name with every ".exe" removed
  QString iconPath;  // icon folder, separator, appName, "_icon.png" (content: an ICO image)
  QString lnkPath;   // the shortcut it was added through, or "" for the program file itself
  QString realPath;  // full path of the program file

  // The entry of a JSON object whose four keys each hold a string; nullopt otherwise.
  [[nodiscard]] static std::optional<ApplicationModel> initModel(const nlohmann::json& json);
  [[nodiscard]] static nlohmann::ordered_json getJsonWithModel(const ApplicationModel& model);

  // The name the per-process plugin knows the program by: realPath's last component.
  [[nodiscard]] QString processName() const;

  friend bool operator==(const ApplicationModel&, const ApplicationModel&) = default;
};

using ApplicationList = QList<ApplicationModel>;

// The last component of a path, split at the backslash and at the slash.
[[nodiscard]] QString lastPathComponent(const QString& path);
// The display name of a program path: its last component with every ".exe" removed.
[[nodiscard]] QString displayNameOf(const QString& path);

// The list as compact JSON text: no whitespace, backslashes escaped, other characters as
// they are.
[[nodiscard]] QString encodeApplications(const ApplicationList& apps);

struct DecodedApplications {
  ApplicationList apps;
  // Why the text, or some of its elements, could not be read; empty when all was read.
  QString problem;
};
// Reads a saved text. A text that is not a JSON array gives an empty list; an element that
// is not an object with the four string keys is left out. Either way `problem` says why.
[[nodiscard]] DecodedApplications decodeApplications(const QString& text);

}  // namespace mirel
