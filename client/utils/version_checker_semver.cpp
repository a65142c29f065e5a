#include "utils/version_checker_semver.h"

namespace mirel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return !s.empty();
}

// "007" -> "7", "000" -> "0": numbers are kept as text so no length can overflow.
std::string normalisedNumber(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(digits.substr(first));
}

// Both normalised: the longer is the larger, equal lengths compare digit by digit.
std::strong_ordering compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compareIdentifiers(std::string_view a, std::string_view b) {
  const bool numericA = allDigits(a);
  const bool numericB = allDigits(b);
  if (numericA && numericB) return compareNumbers(normalisedNumber(a), normalisedNumber(b));
  if (numericA != numericB) return numericA ? std::strong_ordering::less : std::strong_ordering::greater;
  const int c = a.compare(b);  // character order
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  size_t i = 0;
  const size_t n = text.size();

  // Core: digits and dots, split at "."; every piece must be non-empty.
  int piece = 0;
  size_t pieceStart = 0;
  for (;; ++i) {
    const bool end = i == n || !(isDigit(text[i]) || text[i] == '.');
    if (end || text[i] == '.') {
      if (i == pieceStart) return std::nullopt;  // empty text, leading dot or two dots in a row
      const std::string_view digits = text.substr(pieceStart, i - pieceStart);
      if (piece == 0) v._major = normalisedNumber(digits);
      if (piece == 1) v._minor = normalisedNumber(digits);
      if (piece == 2) v._patch = normalisedNumber(digits);
      ++piece;
      pieceStart = i + 1;
      if (end) break;
    }
  }

  // Pre-release: "-" then identifiers of [0-9A-Za-z-] separated by ".", none empty.
  if (i < n && text[i] == '-') {
    ++i;
    size_t start = i;
    for (;; ++i) {
      const bool end = i == n || !(isIdentifierChar(text[i]) || text[i] == '.');
      if (end || text[i] == '.') {
        if (i == start) return std::nullopt;
        v._preRelease.emplace_back(text.substr(start, i - start));
        start = i + 1;
        if (end) break;
      }
    }
  }

  // Build metadata: "+" then at least one character of [0-9A-Za-z-.].
  if (i < n && text[i] == '+') {
    ++i;
    const size_t start = i;
    while (i < n && (isIdentifierChar(text[i]) || text[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    v._build = std::string(text.substr(start, i - start));
  }

  if (i != n) return std::nullopt;  // anything else, blanks included
  return v;
}

std::optional<SemanticVersion> SemanticVersion::parse(const QString& text) {
  // Only ASCII is valid, so anything else fails on its UTF-8 bytes as it should.
  const QByteArray utf8 = text.toUtf8();
  return parse(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

QString SemanticVersion::toString() const {
  std::string out = _major + '.' + _minor + '.' + _patch;
  if (!_preRelease.empty()) {
    out += '-';
    for (size_t k = 0; k < _preRelease.size(); ++k) {
      if (k) out += '.';
      out += _preRelease[k];
    }
  }
  if (!_build.empty()) out += '+' + _build;
  return QString::fromStdString(out);
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = compareNumbers(a._major, b._major); c != 0) return c;
  if (auto c = compareNumbers(a._minor, b._minor); c != 0) return c;
  if (auto c = compareNumbers(a._patch, b._patch); c != 0) return c;
  // A release is above its pre-releases.
  if (a._preRelease.empty() != b._preRelease.empty())
    return a._preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const size_t common = std::min(a._preRelease.size(), b._preRelease.size());
  for (size_t k = 0; k < common; ++k)
    if (auto c = compareIdentifiers(a._preRelease[k], b._preRelease[k]); c != 0) return c;
  return a._preRelease.size() <=> b._preRelease.size();
}

}  // namespace mirel
