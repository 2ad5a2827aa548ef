// A stand-in for the phone's service-discovery endpoint: HTTP/2 (prior knowledge) carrying XPC,
// served on the connections accepted on a listening socket it is handed (it never binds one
// itself), each on its own thread with blocking sockets. It checks the client's handshake frame
// by frame (streams 1 and 3, the XPC flags, the order, then the client's Handshake dictionary),
// answers a good one with its peer-info dictionary and a PING, and then keeps the connection
// open until the client closes it or the test drops it. A bad handshake is recorded and the
// connection closed, as a phone would.
//
// Like a phone it keeps one discovery connection per tunnel: a newcomer on the same tunnel
// replaces the connection before it (which it closes), and when the newcomer's handshake UUID
// differs from the one it replaces (even one that has since hung up), it closes every service
// listener it had advertised (iOS 27.2 and later). The services of the developer disk image are
// listed only while the image is mounted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devtunnel/xpc.hpp"

namespace pexora::devtunnel::testing {

struct FakeRsdOptions {
  // Service name -> port, listed as the phone lists them (the port as a decimal string).
  std::map<std::string, std::uint16_t> services = {};
  std::string os_version = "17.4";
  std::string product_type = "iPhone15,2";
  std::string unique_device_id = "00008120-000A1B2C3D4E5F60";
  // Entries appended to "Services" as they are, e.g. malformed ones.
  XpcValue::Dictionary raw_services = {};
  // Services the developer disk image provides, listed only while `image_mounted` says so.
  std::map<std::string, std::uint16_t> image_services = {};
  std::function<bool()> image_mounted = [] { return true; };
  // Which tunnel a new connection came through (read when it is accepted); unset: each
  // connection through a tunnel of its own.
  std::function<int()> tunnel = {};
  // Closes every service listener the phone advertised.
  std::function<void()> close_listeners = [] {};
  // Real phones reset a discovery handshake that follows the previous one too closely
  // (pymobiledevice3 issue #1656), and iOS 26.6 resets a second root channel (pymobiledevice3
  // PR #1872): a connection that arrives within `resets_within` of the last one's close, and
  // the connections whose numbers (from 1, in order of arrival) are in `resets`, are reset
  // before they are answered.
  std::chrono::milliseconds resets_within{0};
  std::set<int> resets = {};
  // Sends its SETTINGS, the peer info and a PING in one write as soon as the client has opened
  // its streams, before the client's Handshake (a small service list in one TCP burst); the
  // Handshake is still checked and recorded when it comes.
  bool burst_opening = false;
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
  // The service names of each peer-info dictionary sent, in order.
  std::vector<std::vector<std::string>> listings() const;
  // The UUID of each client handshake, in order.
  std::vector<XpcUuid> client_uuids() const;
  int resets() const;      // connections reset by the rules above
  int replaced() const;    // connections closed because a newcomer on their tunnel replaced them
  int reattaches() const;  // times the listeners were closed over a changed UUID
  // Wait until open_connections() == `count` / ping_acks() >= `count`; false after `timeout`.
  bool wait_for_open_connections(int count, std::chrono::milliseconds timeout) const;
  bool wait_for_ping_acks(int count, std::chrono::milliseconds timeout) const;
  // Hangs up every open connection, as when the phone goes away.
  void drop_all();

 private:
  void accept_loop();
  void serve(int fd, int tunnel);
  // Applies the one-connection-per-tunnel rule to a newcomer whose handshake just arrived and
  // returns the services to list.
  std::vector<std::string> attach(int fd, int tunnel, const XpcUuid& uuid);
  // The services listed now.
  std::vector<std::string> listed_names() const;
  friend struct FakeRsdConnection;

  struct TunnelPeer {
    int fd = -1;  // the current connection; -1 once it hung up
    XpcUuid uuid;
  };

  FakeRsdOptions options_;
  int listen_fd_;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int connections_ = 0;
  int ping_acks_ = 0;
  std::vector<std::string> problems_;
  std::vector<std::vector<std::string>> listings_;
  std::vector<XpcUuid> uuids_;
  std::map<int, TunnelPeer> peers_;  // by tunnel
  int replaced_ = 0;
  int reattaches_ = 0;
  int resets_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_close_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace pexora::devtunnel::testing
