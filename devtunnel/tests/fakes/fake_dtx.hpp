// A stand-in for the phone's developer-tools service: serves DTX on the connections accepted on
// a listening socket it is handed (it never binds one itself), each on its own thread with
// blocking sockets. Like a phone it first publishes its capabilities (expecting no reply, as in
// go-ios's capture ios/dtx_codec/fixtures/conn-in2.dump), takes the client's, opens the
// location-simulation channel, sets and stops the simulated location, and forgets the location
// when the connection closes. It records what it did.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pexora::devtunnel::testing {

struct FakeDtxOptions {
  // Selector -> the error text the phone answers it with (as the description of an archived
  // NSError).
  std::map<std::string, std::string> error_replies;
  // Selectors the phone never answers.
  std::set<std::string> unanswered;
  // Selectors whose reply the phone holds back until it has answered the next message.
  std::set<std::string> answered_late;
  // The phone's capabilities ask for an acknowledgement.
  bool capabilities_expect_reply = false;
  // Non-zero: the capabilities go out split into fragments of this many bytes.
  std::size_t capabilities_fragment_size = 0;
  // Before each reply, send two that the client must ignore: one with the conversation index
  // after the right one, one for an identifier the client never used. Both carry an error.
  bool stray_replies = false;
};

class FakeDtxServer {
 public:
  // Takes ownership of `listen_fd`, a listening TCP socket.
  explicit FakeDtxServer(int listen_fd, FakeDtxOptions options = {});
  ~FakeDtxServer();
  FakeDtxServer(const FakeDtxServer&) = delete;
  FakeDtxServer& operator=(const FakeDtxServer&) = delete;

  // In order, over every connection: "client capabilities <the dictionary's keys and values>"
  // (or "client capabilities malformed"), "capabilities acked", "channel <code>",
  // "refused channel <identifier>", "set <latitude> <longitude>", "stop",
  // "error <selector>", "unanswered <selector>", "closed".
  std::vector<std::string> events() const;
  // Waits until `event` has been recorded (also if it already was); false after `timeout`.
  bool wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const;
  int open_connections() const;
  // The simulated location the phone would show now.
  std::optional<std::pair<double, double>> location() const;
  // Hangs up every open connection, as when the phone goes away.
  void drop_all();

 private:
  void accept_loop();
  void serve(int fd);
  void record(std::string event);

  FakeDtxOptions options_;
  int listen_fd_;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::optional<std::pair<double, double>> location_;
  bool stopping_ = false;
};

}  // namespace pexora::devtunnel::testing
