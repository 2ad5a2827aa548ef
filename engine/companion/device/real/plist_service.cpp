#include "companion/device/real/plist_service.hpp"

#include <boost/endian/conversion.hpp>
#include <vector>

#include "companion/device/real/errors.hpp"
#include "devtunnel/bounded_plist.hpp"
#include "devtunnel/plist_compat.hpp"

namespace pexora::device::real {

namespace {
constexpr uint32_t kMaxMessage = 16u * 1024 * 1024;
}

PlistService::PlistService(idevice_t device, lockdownd_service_descriptor_t descriptor,
                           std::string name)
    : name_(std::move(name)) {
  service_client_t raw = nullptr;
  service_error_t err = service_client_new(device, descriptor, &raw);
  client_.reset(raw);
  check(err, "Connecting to " + name_);
}

void PlistService::send_bytes(const char* data, std::size_t size) {
  while (size > 0) {
    uint32_t chunk = static_cast<uint32_t>(std::min<std::size_t>(size, 1u << 20));
    uint32_t sent = 0;
    service_error_t err = service_send(client_.get(), data, chunk, &sent);
    check(err, "Sending to " + name_);
    if (sent == 0) throw ServiceError(Condition::os_io, "The connection to " + name_ + " closed.");
    data += sent;
    size -= sent;
  }
}

void PlistService::send_stream(std::istream& in, std::uint64_t size, const std::string& cut_short) {
  std::vector<char> buffer(256 * 1024);
  while (size > 0) {
    in.read(buffer.data(),
            static_cast<std::streamsize>(std::min<std::uint64_t>(size, buffer.size())));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) throw ServiceError(Condition::no_image, cut_short);
    send_bytes(buffer.data(), n);
    size -= n;
  }
}

void PlistService::send(plist_t message) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(message, &xml, &length);
  std::unique_ptr<char, void (*)(char*)> owned(xml, devtunnel::plist_free_xml);
  if (!xml) throw ServiceError(Condition::layer, "A message for " + name_ + " cannot be encoded.");
  uint32_t be = boost::endian::native_to_big(length);
  std::string frame(reinterpret_cast<char*>(&be), 4);
  frame.append(xml, length);
  send_bytes(frame.data(), frame.size());
}

void PlistService::receive_exact(char* out, uint32_t size, unsigned timeout_ms) {
  uint32_t got = 0;
  while (got < size) {
    uint32_t n = 0;
    service_error_t err =
        service_receive_with_timeout(client_.get(), out + got, size - got, &n, timeout_ms);
    if (err != SERVICE_E_SUCCESS || n == 0) {
      Condition c = err == SERVICE_E_SUCCESS ? Condition::os_io : condition_of(err);
      if (c == Condition::layer) c = Condition::os_io;  // nothing came: the connection is gone
      throw ServiceError(c, error_text("Receiving from " + name_, err));
    }
    got += n;
  }
}

PlistPtr PlistService::receive(unsigned timeout_ms) {
  uint32_t be = 0;
  receive_exact(reinterpret_cast<char*>(&be), 4, timeout_ms);
  uint32_t length = boost::endian::big_to_native(be);
  if (length == 0 || length > kMaxMessage) {
    throw ServiceError(Condition::layer, name_ + " sent a malformed message.");
  }
  std::vector<char> body(length);
  receive_exact(body.data(), length, timeout_ms);
  std::string problem = "malformed";
  PlistPtr message(devtunnel::parse_plist(devtunnel::as_bytes({body.data(), length}), &problem));
  if (!message || plist_get_node_type(message.get()) != PLIST_DICT) {
    throw ServiceError(Condition::layer, name_ + " sent a message that is " + problem + ".");
  }
  return message;
}

}  // namespace pexora::device::real
