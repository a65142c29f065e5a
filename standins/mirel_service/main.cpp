// mirel_service: the stand-in for the vendor's service API over real TLS on loopback.
//   mirel_service --port <n> --cert <pem> --key <pem> --data <json> [--control] [--generate-lines <n>]
// Port 0 picks a free port. The first line of standard output is the port it listens on.
// --control adds the loopback control endpoints that tests use (faults, recorded requests).
// --generate-lines adds n made-up lines to every account (measurements with long lists).
#include "service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "mirel_service: " << why << "\n"
            << "usage: mirel_service --port <n> --cert <pem> --key <pem> --data <json> [--control]"
               " [--generate-lines <n>]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::string cert, key, dataPath;
  bool control = false;
  int generatedLines = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--port") {
      const std::string text = value();
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < 0 || n > 65535) usage("bad port '" + text + "'");
      port = static_cast<int>(n);
    } else if (arg == "--cert") cert = value();
    else if (arg == "--key") key = value();
    else if (arg == "--data") dataPath = value();
    else if (arg == "--control") control = true;
    else if (arg == "--generate-lines") {
      const std::string text = value();
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < 0 || n > 1'000'000) usage("bad line count '" + text + "'");
      generatedLines = static_cast<int>(n);
    }
    else usage("unknown option " + arg);
  }
  if (port < 0 || cert.empty() || key.empty() || dataPath.empty()) usage("--port, --cert, --key and --data are required");

  std::ifstream in(dataPath);
  if (!in) usage("cannot read " + dataPath);
  nlohmann::json data = nlohmann::json::parse(in, nullptr, false);
  if (data.is_discarded()) usage(dataPath + " is not JSON");

  std::signal(SIGPIPE, SIG_IGN);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) usage("cannot load certificate or key");
  try {
    if (generatedLines > 0) mirel::standin::addGeneratedLines(data, generatedLines);
    mirel::standin::Service service(std::move(data), control);
    service.install(server);
    // Only method, path and status: bodies and headers carry passwords and tokens.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::cerr << req.method << ' ' << req.path << ' ' << res.status << '\n';
    });
    int bound = port;
    if (port == 0) bound = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port)) bound = -1;
    if (bound <= 0) usage("cannot listen on 127.0.0.1:" + std::to_string(port));
    std::cout << bound << std::endl;
    return server.listen_after_bind() ? 0 : 1;
  } catch (const std::exception& e) {
    usage(e.what());
  }
}
