// Drives libJSBProxy64 the way the per-process plugin does (dlopen, the same signatures), one
// command per line on standard input, one answer line per command:
//   init | check <host> <port> <user> <pwd> | set <host> <port> <user> <pwd> <names>
//   stop <p> | udp on|off | clean | state
// A refusal's answer carries the library's reason ("0 <why>").
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {
using InitDataFn = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t);
using CheckSocks5Fn = std::int32_t (*)(const char*, std::int32_t, const char*, const char*, const char**);
using SetProxyInfoFn = std::int32_t (*)(std::int32_t, std::int32_t, const char*, std::int32_t, const char*,
                                        std::int32_t, const char*, std::int32_t, const char*, const char*,
                                        const char*);
using StopProxyFn = std::int32_t (*)(std::int32_t, const char*);
using CleanDataFn = std::int32_t (*)();
using SwitchFn = void (*)(bool);
using LastErrorFn = const char* (*)();
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jsbproxy_drive <libJSBProxy64.so>\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  auto initData = reinterpret_cast<InitDataFn>(dlsym(lib, "InitData"));
  auto checkSocks5 = reinterpret_cast<CheckSocks5Fn>(dlsym(lib, "CheckSocks5"));
  auto setProxyInfo = reinterpret_cast<SetProxyInfoFn>(dlsym(lib, "SetProxyInfo"));
  auto stopProxy = reinterpret_cast<StopProxyFn>(dlsym(lib, "StopProxy"));
  auto cleanData = reinterpret_cast<CleanDataFn>(dlsym(lib, "CleanData"));
  auto udpSwitch = reinterpret_cast<SwitchFn>(dlsym(lib, "UDPProxyDataSwitch"));
  auto isProxyState = reinterpret_cast<CleanDataFn>(dlsym(lib, "IsProxyState"));
  auto lastError = reinterpret_cast<LastErrorFn>(dlsym(lib, "JSBLastError"));
  if (!initData || !checkSocks5 || !setProxyInfo || !stopProxy || !cleanData || !udpSwitch || !isProxyState ||
      !lastError) {
    std::fprintf(stderr, "an entry point is missing\n");
    return 1;
  }
  const auto reply = [&](std::int32_t r) {
    std::cout << r;
    if (r == 0) std::cout << ' ' << lastError();
    std::cout << std::endl;
  };
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command, host, user, pwd, names;
    int port = 0;
    in >> command;
    if (command == "init") {
      reply(initData(49200, 0, 1));
    } else if (command == "check") {
      in >> host >> port >> user >> pwd;
      const char* out = nullptr;
      const auto r = checkSocks5(host.c_str(), port, user.c_str(), pwd.c_str(), &out);
      if (r) std::cout << "1 " << (out ? out : "(null)") << std::endl; else reply(r);
    } else if (command == "set") {
      in >> host >> port >> user >> pwd >> names;
      reply(setProxyInfo(1, 0, "", 0, names.c_str(), 0, host.c_str(), port, user.c_str(), pwd.c_str(), ""));
    } else if (command == "stop") {
      in >> names;
      reply(stopProxy(1, names.c_str()));
    } else if (command == "udp") {
      in >> names;
      udpSwitch(names == "on");
      std::cout << "done" << std::endl;
    } else if (command == "clean") {
      reply(cleanData());
    } else if (command == "state") {
      std::cout << isProxyState() << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
