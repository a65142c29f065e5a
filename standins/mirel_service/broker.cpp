// mirel_service_broker: starts stand-in services on request, for test programs that cannot
// start a Linux process themselves (the Windows tests under Wine: a Unix program that Wine
// starts gets no pipes and cannot be stopped through its handle).
//   mirel_service_broker --certs <dir> --port-file <file> [--idle-exit <seconds>]
// It listens on a free loopback port (plain HTTP, written to the port file) and serves:
//   POST /start   {"data": <data file content>, "cert": "server"}  -> {"id": n, "port": p}
//   POST /stop    {"id": n}                                        -> {}
//   POST /control {"id": n, "method": "GET"|"POST", "path": p, "body": text}
//                 -> the control endpoint's answer, passed on as it is
// Each service runs inside this process with its control endpoints, on its own free loopback
// port over TLS with <dir>/<cert>.pem and .key, exactly as `mirel_service --control` would.
// Without a request for --idle-exit seconds (default 900) it stops everything and ends, so
// that a test run that was killed leaves nothing behind for long.
#include "service.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "mirel_service_broker: " << why << "\n"
            << "usage: mirel_service_broker --certs <dir> --port-file <file> [--idle-exit <seconds>]\n";
  std::exit(2);
}

struct Running {
  std::unique_ptr<mirel::standin::Service> service;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  ~Running() {
    server->stop();
    if (thread.joinable()) thread.join();
  }
};

class Broker {
 public:
  explicit Broker(std::string certs) : certs_(std::move(certs)) {}

  void install(httplib::Server& server) {
    server.Post("/start", [this](const httplib::Request& req, httplib::Response& res) { start(req, res); });
    server.Post("/stop", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::unique_ptr<Running> gone;
      {
        std::lock_guard lock(mutex_);
        if (!body.is_object() || !body.contains("id")) return refuse(res, 400, "id missing");
        auto it = running_.find(body["id"].get<int>());
        if (it == running_.end()) return refuse(res, 404, "no such service");
        gone = std::move(it->second);
        running_.erase(it);
      }
      gone.reset();  // stops listening before the answer goes out: the port is free then
      res.set_content("{}", "application/json");
    });
    server.Post("/control", [this](const httplib::Request& req, httplib::Response& res) { control(req, res); });
  }

  void stopAll() {
    std::map<int, std::unique_ptr<Running>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(running_);
    }
  }

 private:
  static void refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
  }

  void start(const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("data")) return refuse(res, 400, "data missing");
    const std::string cert = body.value("cert", std::string("server"));
    // A certificate name, never a path: the broker reads from its own folder only.
    if (cert.empty() || cert.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
      return refuse(res, 400, "bad certificate name");
    auto running = std::make_unique<Running>();
    try {
      running->service = std::make_unique<mirel::standin::Service>(std::move(body["data"]), true);
    } catch (const std::exception& e) {
      return refuse(res, 400, e.what());
    }
    const std::string pem = certs_ + "/" + cert + ".pem";
    const std::string key = certs_ + "/" + cert + ".key";
    running->server = std::make_unique<httplib::SSLServer>(pem.c_str(), key.c_str());
    if (!running->server->is_valid()) return refuse(res, 500, "cannot load " + pem);
    running->service->install(*running->server);
    running->port = running->server->bind_to_any_port("127.0.0.1");
    if (running->port <= 0) return refuse(res, 500, "cannot listen");
    running->thread = std::thread([server = running->server.get()] { server->listen_after_bind(); });
    for (int i = 0; i < 5000 && !running->server->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int port = running->port;
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++lastId_;
      running_.emplace(id, std::move(running));
    }
    res.set_content(nlohmann::json{{"id", id}, {"port", port}}.dump(), "application/json");
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("id") || !body.contains("path"))
      return refuse(res, 400, "id or path missing");
    int port = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = running_.find(body["id"].get<int>());
      if (it == running_.end()) return refuse(res, 404, "no such service");
      port = it->second->port;
    }
    httplib::SSLClient client("127.0.0.1", port);
    // The broker talks to its own services; the client under test is what verifies.
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    const std::string path = body["path"].get<std::string>();
    httplib::Result result = body.value("method", std::string("GET")) == "GET"
                                 ? client.Get(path.c_str())
                                 : client.Post(path.c_str(), body.value("body", std::string()), "application/json");
    if (!result) return refuse(res, 502, "control call failed");
    res.status = result->status;
    res.set_content(result->body, "application/json");
  }

  std::string certs_;
  std::mutex mutex_;
  std::map<int, std::unique_ptr<Running>> running_;
  int lastId_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string certs, portFile;
  long idleSeconds = 900;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--certs") certs = value();
    else if (arg == "--port-file") portFile = value();
    else if (arg == "--idle-exit") {
      const std::string text = value();
      char* end = nullptr;
      idleSeconds = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || idleSeconds <= 0) usage("bad --idle-exit '" + text + "'");
    } else usage("unknown option " + arg);
  }
  if (certs.empty() || portFile.empty()) usage("--certs and --port-file are required");

  std::signal(SIGPIPE, SIG_IGN);
  Broker broker(certs);
  httplib::Server server;
  server.set_payload_max_length(64 * 1024 * 1024);  // data files of long line lists
  broker.install(server);
  std::atomic<std::int64_t> lastRequest{std::chrono::steady_clock::now().time_since_epoch().count()};
  server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    lastRequest = std::chrono::steady_clock::now().time_since_epoch().count();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) usage("cannot listen on 127.0.0.1");
  {
    // Written whole under another name and renamed, so a reader never sees half a number.
    const std::string partial = portFile + ".partial";
    std::ofstream out(partial, std::ios::trunc);
    out << port << '\n';
    out.close();
    if (!out || std::rename(partial.c_str(), portFile.c_str()) != 0) usage("cannot write " + portFile);
  }
  std::atomic<bool> done{false};
  std::thread idle([&] {
    const auto limit = std::chrono::seconds(idleSeconds);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRequest.load()));
      if (std::chrono::steady_clock::now() - last > limit) server.stop();
    }
  });
  // The test run's clean-up ends the broker with SIGTERM: the services are threads of this
  // process and go with it.
  server.listen_after_bind();
  done = true;
  idle.join();
  broker.stopAll();
  std::remove(portFile.c_str());
  return 0;
}
