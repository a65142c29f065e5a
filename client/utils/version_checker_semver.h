#pragma once
// The version texts that the update check compares: Semantic Versioning 2.0.0 ordering,
// with a looser core. The core is one or more dot-separated numbers of which the first
// three count (missing ones are 0, further ones are ignored: "2" reads as 2.0.0, "1.2.3.4"
// as 1.2.3). Numbers may have any length and leading zeros; they compare by value.
// Parsing and comparing take time linear in the length of the texts.
#include <QString>

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel {

class SemanticVersion {
 public:
  // The whole text must be: digits and dots, then optionally "-" and a pre-release, then
  // optionally "+" and build metadata (both of ASCII letters, digits, "-" and "."). No
  // surrounding blanks, no empty core piece, no empty pre-release identifier.
  [[nodiscard]] static std::optional<SemanticVersion> parse(std::string_view text);
  [[nodiscard]] static std::optional<SemanticVersion> parse(const QString& text);

  // major.minor.patch, then "-" and the pre-release identifiers joined by ".", then "+"
  // and the build metadata, each only when present.
  [[nodiscard]] QString toString() const;

  // Precedence: build metadata never counts, so 1.0.4+7 == 1.0.4.
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

  // Decimal digits without leading zeros ("0" for zero).
  [[nodiscard]] const std::string& major() const { return _major; }
  [[nodiscard]] const std::string& minor() const { return _minor; }
  [[nodiscard]] const std::string& patch() const { return _patch; }
  [[nodiscard]] const std::vector<std::string>& preRelease() const { return _preRelease; }
  [[nodiscard]] const std::string& build() const { return _build; }

 private:
  std::string _major = "0";
  std::string _minor = "0";
  std::string _patch = "0";
  std::vector<std::string> _preRelease;
  std::string _build;
};

}  // namespace mirel
