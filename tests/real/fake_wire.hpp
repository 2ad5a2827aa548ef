// Internal to the fake multiplexer: plist helpers, a byte stream on a socket (optionally inside
// TLS) with the multiplexer's and lockdown's framing, and the multiplexer's replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "real/pair_identity.hpp"

namespace pexora::test::fake_wire {

using Plist = std::unique_ptr<void, decltype(&plist_free)>;
// Wraps root nodes only: a node from plist_dict_get_item still belongs to its dictionary and would
// be freed twice. A null pointer is fine, since unique_ptr then skips the deleter.
inline Plist own(plist_t p) {
  return Plist(p, &plist_free);
}

// A null dictionary, a missing key and a value of another type all give an empty string, so a
// caller cannot tell them from a string that is empty.
inline std::string get_string(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string out = raw ? raw : "";
  free(raw);
  return out;
}

inline uint64_t get_uint(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  uint64_t v = 0;
  // The type check comes first, so a number sent as a string reads as 0, just like a missing key.
  if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &v);
  return v;
}

inline std::string get_data(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_DATA) return {};
  char* raw = nullptr;
  uint64_t len = 0;
  plist_get_data_val(node, &raw, &len);
  // Built from the reported length, not up to a terminator, so zero bytes inside the data survive.
  std::string out(raw ? raw : "", raw ? len : 0);
  free(raw);
  return out;
}

inline std::string to_xml(plist_t p) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(p, &xml, &len);
  std::string out(xml, len);
  plist_to_xml_free(xml);
  return out;
}

// A byte stream on a socket, optionally inside TLS.
class Stream {
 public:
  // The descriptor is borrowed: the destructor ends TLS but leaves the socket open for the caller
  // to close.
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() { end_tls(); }

  // Loops because one read may return less than asked: a 4-byte length arriving as 1 and 3 bytes
  // takes two rounds. On false, `out` may be partly filled.
  bool read_exact(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      long r = ssl_ ? SSL_read(ssl_, out + got, static_cast<int>(n - got))
                    : ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) {
        // Only the plain socket retries on EINTR, because errno does not reliably describe an
        // SSL_read result.
        if (!ssl_ && r < 0 && errno == EINTR) continue;
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  bool write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // On the plain socket MSG_NOSIGNAL turns a write to a departed peer into an error return
      // instead of a SIGPIPE that would end the process.
      long r = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                    : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (r <= 0) {
        if (!ssl_ && r < 0 && errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

  // Reads until the peer closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      // Reads the descriptor directly, past any TLS layer, so this suits plain connections only.
      long r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return out;
      out.append(buf, static_cast<std::size_t>(r));
    }
  }

  bool start_tls() {
    ssl_ = SSL_new(phone_tls_context());
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      // Resets ssl_ to null, so tls() tells the truth after a failed handshake.
      end_tls();
      return false;
    }
    return true;
  }

  void end_tls() {
    if (!ssl_) return;
    // Sends close_notify without waiting for the peer's. SSL_set_fd does not hand over the socket,
    // so it stays open after SSL_free.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }

  bool tls() const { return ssl_ != nullptr; }

  // Lockdown framing: 32-bit big-endian length, then a plist (XML or binary).
  Plist read_frame() {
    uint32_t be = 0;
    if (!read_exact(reinterpret_cast<char*>(&be), 4)) return own(nullptr);
    uint32_t len = ntohl(be);
    // Checked before the buffer is allocated, so a garbled length cannot ask for gigabytes. A null
    // result stands for a closed stream, a refused length and an unparsable body alike.
    if (len == 0 || len > 64u * 1024 * 1024) return own(nullptr);
    std::string body(len, '\0');
    if (!read_exact(body.data(), len)) return own(nullptr);
    plist_t p = nullptr;
    plist_from_memory(body.data(), len, &p);
    return own(p);
  }

  bool write_frame(plist_t p) {
    std::string xml = to_xml(p);
    uint32_t be = htonl(static_cast<uint32_t>(xml.size()));
    return write_all(std::string(reinterpret_cast<char*>(&be), 4) + xml);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

inline constexpr uint32_t kMuxPlist = 8;
inline constexpr uint16_t kLockdownPort = 62078;

inline bool send_mux(int fd, uint32_t tag, plist_t p) {
  std::string xml = to_xml(p);
  // The length counts the header too: 300 bytes of XML give 316. These fields go out in host byte
  // order, unlike lockdown's big-endian prefix.
  uint32_t header[4] = {static_cast<uint32_t>(16 + xml.size()), 1, kMuxPlist, tag};
  std::string packet(reinterpret_cast<char*>(header), 16);
  packet += xml;
  Stream s(fd);
  return s.write_all(packet);
}

inline bool send_result(int fd, uint32_t tag, uint64_t number) {
  Plist p = own(plist_new_dict());
  // The dictionary takes ownership of each value set in it, so freeing `p` frees them all.
  plist_dict_set_item(p.get(), "MessageType", plist_new_string("Result"));
  plist_dict_set_item(p.get(), "Number", plist_new_uint(number));
  return send_mux(fd, tag, p.get());
}

}  // namespace pexora::test::fake_wire
