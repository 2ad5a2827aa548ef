#include "companion/device/real/real_services.hpp"

#include <cstring>
#include <utility>

#include "companion/device/real/disk_images.hpp"
#include "companion/device/real/errors.hpp"
#include "companion/device/real/handles.hpp"
#include "companion/device/real/personalized_image.hpp"
#include "companion/device/real/real_lockdown.hpp"
#include "companion/device/real/real_tunnel.hpp"
#include "companion/device/real/usbmux_watch.hpp"
#include "companion/usbmux_address.hpp"
#include "pexora/config.hpp"

namespace pexora::device {

namespace {

class RealServices : public Services {
 public:
  explicit RealServices(RealOptions options)
      : images_(std::make_shared<real::DiskImageCache>(
            options.image_cache_dir.empty() ? real::DiskImageCache::default_dir()
                                            : options.image_cache_dir,
            options.image_repository_url.empty() ? std::string(config::ddi_repository_url)
                                                 : options.image_repository_url,
            options.fetch ? options.fetch : real::https_fetch)),
        pair_retry_seconds_(options.pair_retry_seconds) {
    if (!options.tss_url.empty()) personalized_.tss_url = options.tss_url;
    personalized_.post = options.post;
  }

  std::vector<DeviceEntry> list_devices() override {
    usbmuxd_device_info_t* raw = nullptr;
    int count = usbmuxd_get_device_list(&raw);
    real::DeviceListPtr list(raw);
    if (count < 0) {
      throw ServiceError(
          real::usbmuxd_condition(count),
          "The USB multiplexer (usbmuxd) could not be reached: " + unreachable_reason(count));
    }
    std::vector<DeviceEntry> out;
    for (int i = 0; list && i < count; ++i) {
      const usbmuxd_device_info_t& d = list.get()[i];
      out.push_back({std::string(d.udid, strnlen(d.udid, sizeof d.udid)),
                     d.conn_type == CONNECTION_TYPE_USB});
    }
    return out;
  }

  // The multiplexer's own announcements on a listening connection.
  std::unique_ptr<DeviceWatch> watch_devices(std::function<void(ListingEvent)> announce) override {
    return real::watch_usbmux(std::move(announce));
  }

  std::unique_ptr<Lockdown> connect(const std::string& serial, bool autopair,
                                    std::optional<double> pair_timeout_seconds) override {
    real::ConnectOptions options;
    options.autopair = autopair;
    if (pair_timeout_seconds) options.pair_timeout_seconds = *pair_timeout_seconds;
    options.pair_retry_seconds = pair_retry_seconds_;
    return real::open_lockdown(serial, options, images_);
  }

  std::unique_ptr<Tunnel> tunnel(const std::string& serial) override {
    real::RealTunnelOptions options;
    options.mount = [images = images_, personalized = personalized_](const std::string& s) {
      return real::mount_personalized_image(s, *images, personalized);
    };
    return real::make_real_tunnel(serial, std::move(options));
  }

 private:
  // libusbmuxd answers -1 for any failure to connect, which reads as "Operation not
  // permitted" through errno: ask the system ourselves what stands in the way.
  static std::string unreachable_reason(int count) {
    const usbmux::Address where = usbmux::address();
    if (auto reason = usbmux::unreachable_reason(where, 0.75)) return *reason;
    // It answers now: the failure came after connecting.
    return count == -1 ? "it did not answer the device list request at " + where.text()
                       : std::string(std::strerror(-count));
  }

  std::shared_ptr<real::DiskImageCache> images_;
  double pair_retry_seconds_;
  real::PersonalizedOptions personalized_;
};

}  // namespace

std::shared_ptr<Services> make_real_services(RealOptions options) {
  return std::make_shared<RealServices>(std::move(options));
}

std::shared_ptr<Services> make_real_services() {
  return make_real_services(RealOptions{});
}

}  // namespace pexora::device
