#include "tunnel_plugin.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "engine_config.h"
#include "socks5_check.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

#include "service_channel.h"
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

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

// A line's server as the engine reaches it: the first IPv4 address of its name, and whether
// any of them is an address of this machine. Nothing when it has no IPv4 address.
struct LineAddress {
  orvo_engine::Ipv4 first = 0;
  bool local = false;
};

std::optional<LineAddress> resolveLine(const std::string& host, const std::function<bool(std::uint32_t)>& isLocal) {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  struct Cleanup {
    ~Cleanup() { WSACleanup(); }
  } cleanup;
#endif
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  LineAddress line;
  line.first = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  for (const addrinfo* a = found; a && !line.local; a = a->ai_next) {
    line.local = isLocal(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
  }
  freeaddrinfo(found);
  return line;
}

}  // namespace

StartResult startFromFile(const std::string& path, std::chrono::milliseconds budget, const std::string& helper,
                          const std::function<bool(std::uint32_t)>& isLocal) {
  const auto begin = std::chrono::steady_clock::now();
  if (path.empty()) return {"bad arguments: configPath is empty", std::nullopt, nullptr};
  std::string why;
  const auto text = readSmallFile(fromUtf8(path), why);
  if (!text) return {why, std::nullopt, nullptr};
  // It holds the line's password in plain text and has no use once read: the tunnel keeps
  // the text, and the client writes the file anew before every start.
  std::error_code removeError;
  std::filesystem::remove(fromUtf8(path), removeError);
  ParsedTunnelFile parsed = parseTunnelFile(*text);
  if (!parsed.file) return {"bad configuration: " + parsed.error, std::nullopt, nullptr};
  std::string error;
  if (!orvo_engine::engineConfigFrom(*parsed.file, error)) return {"bad configuration: " + error, std::nullopt, nullptr};
#if defined(_WIN32)
  // A service older than this component is replaced before it is used: the client asks, as
  // for the install, and runs the elevated install step, which replaces the running one.
  if (orvo_service::installedService() == orvo_service::InstalledService::older) {
    return {orvo_service::kNeedsUpdate, std::nullopt, nullptr};
  }
#endif

  // Before anything is sent: whatever listens at an address of this machine (another user's
  // program) would collect the line's user name and password, and a line there would loop
  // through the tunnel. The check below then speaks to the very address found here.
  const ProxyEntry& line = parsed.file->finalProxy();
  std::string lineAddress;
  for (const auto& proxy : parsed.file->proxies) {
    if (proxy.protocol != "socks") continue;
    const auto address = resolveLine(proxy.host, isLocal);
    if (address && address->local) {
      return {"the line's server is on this machine: its own traffic would loop through the tunnel", std::nullopt,
              nullptr};
    }
    if (&proxy == &line && address) lineAddress = orvo_engine::formatIpv4(address->first);
  }
  if (line.protocol == "socks") {
    if (lineAddress.empty()) return {"line unreachable: cannot resolve " + line.host, std::nullopt, nullptr};
    const auto outcome = socks5::checkSocks5(lineAddress, line.port, line.username, line.password, budget);
    if (outcome.credentialsRefused) return {kUnauthorized, std::nullopt, nullptr};
    // A server may refuse a CONNECT to its own address by its rules (dante does); it has then
    // taken the user name and password, which is what a start needs to know.
    if (!outcome.passed && !outcome.authenticated) return {"line unreachable: " + outcome.text, std::nullopt, nullptr};
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  auto process = std::make_unique<HelperProcess>();
  std::string reply = process->start(helper, *text, std::max(budget - spent, std::chrono::milliseconds(2000)));
  if (reply != kStarted) return {std::move(reply), std::nullopt, nullptr};
  return {kStarted, std::move(parsed.file), std::move(process)};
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
    endTunnel();
    StartResult started = startFromFile(*pathText, budget_, helperProgram_);
    running_ = std::move(started.file);
    helper_ = std::move(started.helper);
    if (helper_) {
      {
        std::lock_guard lock(watchMutex_);
        endedWhy_.reset();
      }
      helper_->watch([this](const std::string& why) { answerWatch(why); });
    }
    result->success(plugin_host::Value(started.reply));
  } else if (call.method == "stopProxy") {
    // Returns once the helper has ended and with it the device, routes and rules.
    endTunnel();
    result->success();
#if defined(_WIN32)
  } else if (call.method == "installService") {
    // The client asks first (global mode needs the system service, installed once, with the
    // system's administrator prompt); this runs the elevated step and answers "OK" or why not.
    result->success(plugin_host::Value(installService()));
  } else if (call.method == "uninstallService") {
    endTunnel();
    result->success(plugin_host::Value(uninstallService()));
#endif
  } else if (call.method == "watchProxy") {
    std::lock_guard lock(watchMutex_);
    if (!helper_) {
      result->success(plugin_host::Value(kWatchNotRunning));
    } else if (endedWhy_) {
      result->success(plugin_host::Value(*endedWhy_));
    } else {
      // One watch at a time: an earlier one learns nothing more.
      if (watch_) watch_->success(plugin_host::Value(kWatchStopped));
      watch_ = std::move(result);
    }
  } else {
    result->notImplemented();
  }
}

void TunnelPlugin::endTunnel() {
  // The watch ends before the helper is told to stop: a stop asked for is no loss to report.
  helper_.reset();
  running_.reset();
  std::lock_guard lock(watchMutex_);
  endedWhy_.reset();
  if (watch_) watch_->success(plugin_host::Value(kWatchStopped));
  watch_.reset();
}

void TunnelPlugin::answerWatch(const std::string& why) {
  std::lock_guard lock(watchMutex_);
  endedWhy_ = why;
  if (watch_) watch_->success(plugin_host::Value(why));
  watch_.reset();
}

}  // namespace orvo_plugin
