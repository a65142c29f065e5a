#pragma once
// The folder in which the client keeps each listed program's icon file: "appsIconDic" in
// the application-support folder. One shared instance. Core layer.
#include <QString>

namespace mirel {

class FileManager {
 public:
  [[nodiscard]] static FileManager& instance();

  // The icon folder's path, written with the platform's separators; created (with missing
  // parents) when it does not exist, after the line "path:<folder>" on standard output.
  // Empty when there is no application-support folder.
  [[nodiscard]] QString getAppsIconDic() const;

  // The icon file of a program shown as `appName`: folder, separator, name, "_icon.png".
  [[nodiscard]] static QString iconPathFor(const QString& folder, const QString& appName);

 private:
  FileManager() = default;
};

}  // namespace mirel
