#pragma once
// Date and duration texts shown beside lines and on the status ball.
#include <QString>

#include <cstdint>
#include <optional>

namespace mirel {

class DateUtil {
 public:
  // "yyyy-MM-dd HH:mm:ss" in the machine's time zone (the year without padding); nullopt for
  // an instant more than 8.64e15 ms from the epoch, which no date can hold.
  [[nodiscard]] static std::optional<QString> timestampToDate(std::int64_t ms);
  // HH:MM:SS for s >= 0; hours are not capped (360000 gives 100:00:00). Negative counts as 0.
  [[nodiscard]] static QString secondToTime(std::int64_t seconds);
};

}  // namespace mirel
