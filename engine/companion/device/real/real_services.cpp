#include "companion/device/real/real_services.hpp"

namespace pexora::device {

namespace {

class NoDevices : public Services {
 public:
  std::vector<DeviceEntry> list_devices() override { return {}; }
  std::unique_ptr<Lockdown> connect(const std::string&, bool, std::optional<double>) override {
    throw ServiceError(Condition::no_device, "No device");
  }
  std::unique_ptr<Tunnel> tunnel(const std::string&) override {
    throw ServiceError(Condition::tunnel_unavailable, "No tunnel");
  }
};

}  // namespace

std::shared_ptr<Services> make_real_services() { return std::make_shared<NoDevices>(); }

}  // namespace pexora::device
