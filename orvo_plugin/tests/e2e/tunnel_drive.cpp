// Drives the tunnel component as the client does, through the real loader, host and channel
// "orvo_plugin", from commands on standard input (one per line):
//   start <configPath>   prints the reply of "startProxy" for a fresh copy of the file
//   stop                 prints "stopped" once "stopProxy" has returned
//   pid                  prints the helper's process id (for a test that kills it)
//   watch                sends "watchProxy" (its reply is kept until "ended")
//   ended                prints the reply of the last "watchProxy" once it came (at most 10 s:
//                        "(no reply yet)" otherwise)
// End of input unloads the component.
#include <dirent.h>
#include <memory>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "orvo_plugin/orvo_plugin_c_api.h"
#include "plugin_host/host.h"
#include "plugin_test_support.h"

namespace {

// The running helper: a child of this process named orvo_tunnel_helper.
std::string helperPid() {
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return "none";
  std::string found = "none";
  while (dirent* e = readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (line.find("(orvo_tunnel_hel") == std::string::npos || close == std::string::npos) continue;
    // Fields after the name: state, then the parent's id.
    std::string state, parent;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> parent;
    if (parent == self) found = pid;
  }
  closedir(proc);
  return found;
}

}  // namespace

int main() {
  plugin_test::EventLoop loop;
  auto host = std::make_unique<plugin_host::PluginHost>(loop.poster());
  if (const auto error = host->loadPlugin(orvo_plugin::kPluginBaseName, orvo_plugin::kRegisterSymbol); !error.empty()) {
    std::cout << "load failed: " << error << std::endl;
    return 1;
  }
  plugin_host::MethodInvoker channel(*host, orvo_plugin::kChannelName);
  auto watched = std::make_shared<std::optional<plugin_host::MethodReply>>();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("start ", 0) == 0) {
      // As the client does, the file is written for each start (the component removes it once
      // read): a copy of the given one, in this user's temporary folder.
      const std::string given = line.substr(6);
      const std::string copy = (std::filesystem::temp_directory_path() /
                                ("orvo_tunnel_drive_" + std::to_string(::getpid()) + ".conf")).string();
      std::error_code ec;
      std::filesystem::copy_file(given, copy, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) {
        std::cout << "cannot copy " << given << ": " << ec.message() << std::endl;
        continue;
      }
      plugin_host::Map args{{plugin_host::Value("configPath"), plugin_host::Value(copy)}};
      const auto reply = plugin_test::call(loop, channel, "startProxy", plugin_host::Value(args));
      const auto* text = reply && reply->isSuccess() ? reply->value.get<std::string>() : nullptr;
      std::cout << (text ? *text : std::string("(no text reply)")) << std::endl;
    } else if (line == "stop") {
      const auto reply = plugin_test::call(loop, channel, "stopProxy");
      std::cout << (reply && reply->isSuccess() ? "stopped" : "stop failed") << std::endl;
    } else if (line == "watch") {
      watched = std::make_shared<std::optional<plugin_host::MethodReply>>();
      channel.invokeMethod("watchProxy", plugin_host::Value(),
                           [watched](plugin_host::MethodReply reply) { *watched = std::move(reply); });
    } else if (line == "ended") {
      loop.runUntil([&] { return watched->has_value(); }, std::chrono::seconds(10));
      const auto* text = *watched && (*watched)->isSuccess() ? (*watched)->value.get<std::string>() : nullptr;
      std::cout << (!*watched ? std::string("(no reply yet)") : text ? *text : std::string("(no text reply)"))
                << std::endl;
    } else if (line == "pid") {
      std::cout << helperPid() << std::endl;
    }
  }
  return 0;
}
