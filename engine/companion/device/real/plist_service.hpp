// A service connection that speaks plists in lockdown framing (32-bit big-endian length, then
// the plist), written on the lower-level service API so that every failure keeps its cause and
// raw bytes can share the connection (the image upload).
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "companion/device/real/handles.hpp"

namespace pexora::device::real {

class PlistService {
 public:
  // Connects to a service the lockdown connection started.
  PlistService(idevice_t device, lockdownd_service_descriptor_t descriptor, std::string name);

  void send(plist_t message);
  void send_bytes(const char* data, std::size_t size);
  // Sends the next `size` bytes of `in` as raw bytes (an image upload); a stream that ends
  // sooner fails as no_image with `cut_short`.
  void send_stream(std::istream& in, std::uint64_t size, const std::string& cut_short);
  // The next message; throws when none arrives within the timeout or it is not a plist.
  PlistPtr receive(unsigned timeout_ms = 60'000);

 private:
  void receive_exact(char* out, uint32_t size, unsigned timeout_ms);

  ServiceClientPtr client_;
  std::string name_;
};

}  // namespace pexora::device::real
