#pragma once
// The line of the last established connection, kept under "lastConnectedLine" with its
// password protected for the current user like the session token.
#include "models/line_info.h"

namespace mirel {

// Stores the line's JSON form (password protected); nullptr stores {} (no line).
void storeLastConnectedLine(const LineInfo* line);
// The stored line with its plain password (a plain legacy password is read as is);
// nullptr when none is stored or the stored value is not a line record.
[[nodiscard]] LinePtr readLastConnectedLine();

}  // namespace mirel
