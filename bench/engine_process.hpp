// The engine as a child process over loopback, for the benchmarks: started with virtual phones
// described in a file, its bearer token, requests and the reading of one keep-alive reply.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace pexora::bench {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

struct Engine {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path home;
};

inline int free_port() {
  asio::io_context io;
  Tcp::acceptor a(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One blocking GET; true when a 200 arrived.
inline bool status_ok(int port) {
  try {
    asio::io_context io;
    Tcp::socket s(io);
    s.connect(
        Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out.rfind("HTTP/1.1 200", 0) == 0;
  } catch (...) {
    return false;
  }
}

// `limit`, when given, is the open-file limit the engine starts with.
inline Engine start_engine(const std::string& binary, const std::filesystem::path& root,
                           const std::string& phones, const rlimit* limit = nullptr) {
  Engine e;
  e.port = free_port();
  e.home = root;
  std::filesystem::create_directories(root / "home");
  std::ofstream(root / "phones.json") << phones;
  e.pid = fork();
  if (e.pid == 0) {
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("PEXORA_COMPANION_PORT", std::to_string(e.port).c_str(), 1);
    setenv("PEXORA_SIMULATED_DEVICES", (root / "phones.json").c_str(), 1);
    unsetenv("PEXORA_COMPANION_DEV_OPEN");
    if (limit) setrlimit(RLIMIT_NOFILE, limit);
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    dup2(fileno(null), 2);
    execl(binary.c_str(), binary.c_str(), nullptr);
    _exit(127);
  }
  return e;
}

inline void stop_engine(Engine& e) {
  kill(e.pid, SIGTERM);
  int status = 0;
  waitpid(e.pid, &status, 0);
}

inline std::string token_of(const Engine& e) {
  std::ifstream in(e.home / "config" / "Pexora" / "auth.json");
  return nlohmann::json::parse(in)["token"].get<std::string>();
}

inline std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

inline std::string post(const std::string& path, const std::string& token,
                        const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Reads one reply from a keep-alive connection (head, then the body by Content-Length) and
// removes it from `buf`; returns its head and body.
inline asio::awaitable<std::pair<std::string, std::string>> read_reply(Tcp::socket& s,
                                                                       std::string& buf) {
  std::size_t head = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::use_awaitable);
  auto cl = buf.find("Content-Length: ");
  if (cl == std::string::npos) cl = buf.find("content-length: ");
  std::size_t body = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
  if (buf.size() < head + body) {
    co_await asio::async_read(s, asio::dynamic_buffer(buf),
                              asio::transfer_exactly(head + body - buf.size()),
                              asio::use_awaitable);
  }
  std::pair<std::string, std::string> reply{buf.substr(0, head), buf.substr(head, body)};
  buf.erase(0, head + body);
  co_return reply;
}

}  // namespace pexora::bench
