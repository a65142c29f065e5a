/*
 * Formats instants and durations as fixed-order text, with both functions sharing one zero-padding
 * helper.
 */
#include "utils/date_util.h"

#include <QDateTime>
#include <QTimeZone>

namespace mirel {

namespace {
constexpr std::int64_t kMaxDateMs = 8'640'000'000'000'000;

// Pads but never cuts: 7 gives "07" and 100 stays "100", which is why long durations keep all
// their hours.
QString twoDigits(std::int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }
}  // namespace

std::optional<QString> DateUtil::timestampToDate(std::int64_t ms) {
  if (ms > kMaxDateMs || ms < -kMaxDateMs) return std::nullopt;
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::systemTimeZone());
  if (!local.isValid()) return std::nullopt;
  const QDate date = local.date();
  const QTime time = local.time();
  return QStringLiteral("%1-%2-%3 %4:%5:%6")
      .arg(QString::number(date.year()), twoDigits(date.month()), twoDigits(date.day()),
           twoDigits(time.hour()), twoDigits(time.minute()), twoDigits(time.second()));
}

QString DateUtil::secondToTime(std::int64_t seconds) {
  // Clamped first, because the remainders below would be negative for negative input. As an
  // example, 3725 gives "01:02:05".
  if (seconds < 0) seconds = 0;
  return QStringLiteral("%1:%2:%3")
      .arg(twoDigits(seconds / 3600), twoDigits((seconds / 60) % 60), twoDigits(seconds % 60));
}

}  // namespace mirel
