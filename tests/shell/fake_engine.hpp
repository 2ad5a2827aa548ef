// A stand-in for the engine's HTTP API on 127.0.0.1: answers every request with one canned
// reply, or stays silent, and records what it received.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pexora::shell::test_support {

// Runs a small HTTP server on its own thread. The constructor binds, queues the first accept and
// starts the loop; each accepted socket is read up to the blank line, recorded and then answered
// or held open. Handlers run on that one thread while requests() is called from the test's thread,
// so the record is shared under a mutex. The destructor stops the loop and joins the thread before
// the members go.
class FakeEngine {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool silent = false;  // accept the connection and never answer
  };

  // Listens on 127.0.0.1:`port` (0: any free port); `on_request` hears every request head.
  explicit FakeEngine(Reply reply, std::uint16_t port = 0,
                      std::function<void(const std::string&)> on_request = {})
      : reply_(std::move(reply)),
        on_request_(std::move(on_request)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
    // With port 0 the system picks the port, so the real number has to be read back from the
    // acceptor.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts: io_.run() returns at once when it has no work, and nothing
    // would then be served.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~FakeEngine() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A port on which nothing listens: bound, then closed again.
  static std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<boost::asio::streambuf>();
      boost::asio::async_read_until(
          *socket, *buf, "\r\n\r\n",
          [this, socket, buf](boost::system::error_code ec2, std::size_t) {
            if (ec2) return;
            // Takes all that has been read so far, which can include body bytes that came in with
            // the head.
            std::string head(boost::asio::buffers_begin(buf->data()),
                             boost::asio::buffers_end(buf->data()));
            // Called on the server thread, before the request is recorded and without the mutex,
            // so the callback may itself call requests().
            if (on_request_) on_request_(head);
            {
              std::lock_guard lock(mutex_);
              requests_.push_back(head);
              if (reply_.silent) {
                // Keeps the socket alive after the handler ends; dropping the last reference would
                // close the connection, and the client would see an end instead of silence.
                held_.push_back(socket);
                return;
              }
            }
            // Shared with the completion handler, because async_write needs the text to stay in
            // place until the write is done.
            auto out = std::make_shared<std::string>(
                "HTTP/1.1 " + std::to_string(reply_.status) +
                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(reply_.body.size()) + "\r\nConnection: close\r\n\r\n" + reply_.body);
            boost::asio::async_write(*socket, boost::asio::buffer(*out),
                                     [socket, out](boost::system::error_code, std::size_t) {});
          });
      accept();
    });
  }

  Reply reply_;
  std::function<void(const std::string&)> on_request_;
  // Declared before the acceptor and the held sockets, which use it and so must be destroyed
  // first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;
};

}  // namespace pexora::shell::test_support
