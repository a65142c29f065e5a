#pragma once
// What the engine says about itself, at levels, to a sink its component chooses (the Linux
// helper forwards it to stderr, the Windows service to its own log). Never a password or the
// line's user name: messages name destinations, outbounds by their name, and reasons.
#include <functional>
#include <string>

namespace orvo_engine {

enum class LogLevel { debug, info, warning, error };

using LogSink = std::function<void(LogLevel, const std::string&)>;

[[nodiscard]] inline const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "?";
}

}  // namespace orvo_engine
