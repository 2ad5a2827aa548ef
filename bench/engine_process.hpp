// The engine as a child process over loopback, for the benchmarks: started with virtual phones
// described in a file, its bearer token, requests and the reading of one keep-alive reply. Beside
// it the floor server, started with the reply sizes the engine's replies have.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace pexora::bench {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// A server child process: the engine, or the floor (whose `home` stays empty).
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

// One blocking GET on a fresh connection (closed after the reply): the whole reply, or "" when
// none came.
inline std::string fetch(int port, const std::string& path) {
  try {
    asio::io_context io;
    Tcp::socket s(io);
    s.connect(
        Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  } catch (...) {
    return {};
  }
}

// True when GET /status was answered 200.
inline bool status_ok(int port) {
  return fetch(port, "/status").rfind("HTTP/1.1 200", 0) == 0;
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

// What the floor needs to send replies of the engine's shape: the body sizes of GET /status and of
// a not-found path, and the header lines the engine adds beyond the ones both always send.
struct ReplyShape {
  std::size_t status_bytes = 0;
  std::size_t not_found_bytes = 0;
  std::vector<std::string> extra_headers;
};

inline ReplyShape shape_of(int port) {
  ReplyShape shape;
  auto body_size = [](const std::string& reply) {
    const auto head_end = reply.find("\r\n\r\n");
    return head_end == std::string::npos ? 0 : reply.size() - head_end - 4;
  };
  const std::string status = fetch(port, "/status");
  shape.status_bytes = body_size(status);
  shape.not_found_bytes = body_size(fetch(port, "/not-found"));
  // Header lines of the /status reply, without the status line and the ones the floor sends itself
  // (Connection only because this request asked to close).
  const std::string head = status.substr(0, status.find("\r\n\r\n"));
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
    std::string name = line.substr(0, line.find(':'));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "content-type" && name != "content-length" && name != "connection")
      shape.extra_headers.push_back(line);
    at = next;
  }
  return shape;
}

// The floor server on a free port, with the engine's reply shape; returns once it said it is ready.
inline Engine start_floor(const std::string& binary, const ReplyShape& shape) {
  Engine e;
  e.port = free_port();
  std::vector<std::string> args = {binary, std::to_string(e.port),
                                   std::to_string(shape.status_bytes),
                                   std::to_string(shape.not_found_bytes)};
  args.insert(args.end(), shape.extra_headers.begin(), shape.extra_headers.end());
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe for the floor's ready line");
  e.pid = fork();
  if (e.pid == 0) {
    close(ready[0]);
    dup2(ready[1], 1);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(ready[1]);
  char line[64];
  const ssize_t n = read(ready[0], line, sizeof line);
  close(ready[0]);
  if (n <= 0) throw std::runtime_error("the floor server did not start: " + binary);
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
