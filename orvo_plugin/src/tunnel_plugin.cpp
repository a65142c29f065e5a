#include "tunnel_plugin.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "socks5_check.h"

namespace orvo_plugin {
namespace {

// The file is a few hundred bytes; anything far larger is not a configuration file.
constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;

std::filesystem::path fromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::string& why) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    why = "no configuration file at the given path";
    return std::nullopt;
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileBytes) {
    why = "the configuration file is too large or unreadable";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    why = "the configuration file cannot be read";
    return std::nullopt;
  }
  return text;
}

}  // namespace

StartResult startFromFile(const std::string& path, std::chrono::milliseconds budget) {
  if (path.empty()) return {"bad arguments: configPath is empty", std::nullopt};
  std::string why;
  const auto text = readSmallFile(fromUtf8(path), why);
  if (!text) return {why, std::nullopt};
  ParsedTunnelFile parsed = parseTunnelFile(*text);
  if (!parsed.file) return {"bad configuration: " + parsed.error, std::nullopt};

  const ProxyEntry& line = parsed.file->finalProxy();
  if (line.protocol == "socks") {
    const auto outcome = socks5::checkSocks5(line.host, line.port, line.username, line.password, budget);
    if (outcome.credentialsRefused) return {kUnauthorized, std::nullopt};
    if (!outcome.passed) return {"line unreachable: " + outcome.text, std::nullopt};
  }
  return {kStarted, std::move(parsed.file)};
}

void TunnelPlugin::handleMethodCall(const plugin_host::MethodCall& call,
                                    std::unique_ptr<plugin_host::MethodResult> result) {
  if (call.method == "loadLibrary") {
    // Nothing to load: the line check is built in.
    result->success(plugin_host::Value(true));
  } else if (call.method == "startProxy") {
    const auto* arguments = call.arguments.get<plugin_host::Map>();
    const plugin_host::Value* path = arguments ? arguments->find("configPath") : nullptr;
    const auto* pathText = path ? path->get<std::string>() : nullptr;
    if (!pathText) {
      result->success(plugin_host::Value("bad arguments: configPath must be a text"));
      return;
    }
    // A new start replaces whatever runs.
    running_.reset();
    StartResult started = startFromFile(*pathText, budget_);
    running_ = std::move(started.file);
    result->success(plugin_host::Value(started.reply));
  } else if (call.method == "stopProxy") {
    running_.reset();
    result->success();
  } else {
    result->notImplemented();
  }
}

}  // namespace orvo_plugin
