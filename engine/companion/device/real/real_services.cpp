/*
 * Turns one set of options into the objects that talk to phones, handing each call on to the
 * usbmux, lockdown or tunnel code. Empty options are mostly replaced by defaults once, at
 * construction. Lockdown connections and tunnels then share a single disk image cache, while each
 * tunnel gets its own copy of the signing settings.
 */
#include "companion/device/real/real_services.hpp"

#include <utility>

#include "companion/device/real/disk_images.hpp"
#include "companion/device/real/personalized_image.hpp"
#include "companion/device/real/real_lockdown.hpp"
#include "companion/device/real/real_tunnel.hpp"
#include "companion/device/real/usbmux_watch.hpp"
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
    // An empty address leaves the default already in personalized_; the post function is copied
    // even when empty.
    if (!options.tss_url.empty()) personalized_.tss_url = options.tss_url;
    personalized_.post = options.post;
  }

  std::vector<DeviceEntry> list_devices() override { return real::list_usbmux_devices(); }

  // The multiplexer's own announcements on a listening connection.
  std::unique_ptr<DeviceWatch> watch_devices(std::function<void(ListingEvent)> announce) override {
    return real::watch_usbmux(std::move(announce));
  }

  std::unique_ptr<Lockdown> connect(const std::string& serial, bool autopair,
                                    std::optional<double> pair_timeout_seconds) override {
    real::ConnectOptions options;
    options.autopair = autopair;
    // Without a value the timeout stays at 0.0; a given 30.0 means 30 seconds. It counts only with
    // autopair.
    if (pair_timeout_seconds) options.pair_timeout_seconds = *pair_timeout_seconds;
    options.pair_retry_seconds = pair_retry_seconds_;
    return real::open_lockdown(serial, options, images_);
  }

  std::unique_ptr<Tunnel> tunnel(const std::string& serial) override {
    real::RealTunnelOptions options;
    // The mount runs later, from the tunnel's auto_mount, so the lambda owns a share of the cache
    // and a copy of the settings. Capturing this instead would dangle if the tunnel outlived the
    // services.
    options.mount = [images = images_, personalized = personalized_](const std::string& s) {
      return real::mount_personalized_image(s, *images, personalized);
    };
    // Nothing reaches the phone yet; the tunnel connects in its open().
    return real::make_real_tunnel(serial, std::move(options));
  }

 private:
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
