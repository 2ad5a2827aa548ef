// A stand-in for the phone's service-discovery endpoint: HTTP/2 (prior knowledge) carrying XPC,
// served on the connections accepted on a listening socket it is handed (it never binds one
// itself), each on its own thread with blocking sockets. It checks the client's handshake frame
// by frame (streams 1 and 3, the XPC flags, the order), answers a good one with its peer-info
// dictionary and a PING, and then keeps the connection open until the client closes it or the
// test drops it. A bad handshake is recorded and the connection closed, as a phone would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companion/device/real/tunnel/xpc.hpp"

namespace pexora::device::real::tunnel::testing {

struct FakeRsdOptions {
  // Service name -> port, listed as the phone lists them (the port as a decimal string).
  std::map<std::string, std::uint16_t> services = {};
  std::string os_version = "17.4";
  std::string product_type = "iPhone15,2";
  std::string unique_device_id = "00008120-000A1B2C3D4E5F60";
  // Entries appended to "Services" as they are, e.g. malformed ones.
  XpcValue::Dictionary raw_services = {};
};

class FakeRsdServer {
 public:
  // Takes ownership of `listen_fd`, a listening TCP socket.
  explicit FakeRsdServer(int listen_fd, FakeRsdOptions options = {});
  ~FakeRsdServer();
  FakeRsdServer(const FakeRsdServer&) = delete;
  FakeRsdServer& operator=(const FakeRsdServer&) = delete;

  int connections() const;       // accepted so far
  int open_connections() const;  // not yet closed
  int ping_acks() const;         // PING acknowledgements received, over every connection
  // What was wrong with a client's handshake, one line each; empty while all were right.
  std::vector<std::string> handshake_problems() const;
  // Wait until open_connections() == `count` / ping_acks() >= `count`; false after `timeout`.
  bool wait_for_open_connections(int count, std::chrono::milliseconds timeout) const;
  bool wait_for_ping_acks(int count, std::chrono::milliseconds timeout) const;
  // Hangs up every open connection, as when the phone goes away.
  void drop_all();

 private:
  void accept_loop();
  void serve(int fd);
  friend struct FakeRsdConnection;

  FakeRsdOptions options_;
  int listen_fd_;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int connections_ = 0;
  int ping_acks_ = 0;
  std::vector<std::string> problems_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace pexora::device::real::tunnel::testing
