#include "companion/device/real/phone_services.hpp"

#if defined(_WIN32)
#include "companion/device/real/real_services.hpp"

namespace pexora::device {

// On Windows the phone stack is part of the executable (a DLL could log through the engine's
// logger only with an import library of the executable): its libraries load with the engine.
std::shared_ptr<Services> make_phone_services(std::filesystem::path /*module*/) {
  return make_real_services();
}

}  // namespace pexora::device

#else
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "companion/device/real/usbmux_watch.hpp"
#include "pexora/config.hpp"

namespace pexora::device {

namespace {

std::filesystem::path beside_executable() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw ServiceError(Condition::layer, "The engine's own path is unknown: " + ec.message());
  return self.parent_path() / kPhoneModuleName;
}

std::string load_failure(const std::string& why) {
  return "The phone support module could not be loaded: " + why;
}

// Loads the module and makes its backend. The module stays loaded for the engine's lifetime:
// objects it made may live until the end.
std::shared_ptr<Services> load(const std::filesystem::path& module) {
  const auto path = module.empty() ? beside_executable() : module;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw ServiceError(Condition::layer, load_failure(why ? why : path.string()));
  }
  auto version = reinterpret_cast<decltype(&pexora_phone_module_version)>(
      ::dlsym(handle, "pexora_phone_module_version"));
  auto make = reinterpret_cast<decltype(&pexora_phone_module_services)>(
      ::dlsym(handle, "pexora_phone_module_services"));
  if (version == nullptr || make == nullptr) {
    throw ServiceError(Condition::layer, load_failure(path.string() + " is not the phone module"));
  }
  if (std::string_view(version()) != config::version) {
    throw ServiceError(Condition::layer,
                       load_failure(path.string() + " is of version " + version() +
                                    ", the engine of " + std::string(config::version)));
  }
  std::shared_ptr<Services> services;
  make(&services);
  if (!services) throw ServiceError(Condition::layer, load_failure("it made no backend"));
  logging::log().info("Loaded the phone support module {}", path.string());
  return services;
}

class PhoneServices : public Services {
 public:
  explicit PhoneServices(std::filesystem::path module) : module_(std::move(module)) {}

  std::vector<DeviceEntry> list_devices() override { return real::list_usbmux_devices(); }

  std::unique_ptr<DeviceWatch> watch_devices(std::function<void(ListingEvent)> announce) override {
    return real::watch_usbmux(std::move(announce));
  }

  std::unique_ptr<Lockdown> connect(const std::string& serial, bool autopair,
                                    std::optional<double> pair_timeout_seconds) override {
    return loaded().connect(serial, autopair, pair_timeout_seconds);
  }

  std::unique_ptr<Tunnel> tunnel(const std::string& serial) override {
    return loaded().tunnel(serial);
  }

 private:
  // Calls come from the worker pool, several at a time.
  Services& loaded() {
    std::lock_guard lock(mutex_);
    if (!phone_) phone_ = load(module_);
    return *phone_;
  }

  std::filesystem::path module_;
  std::mutex mutex_;
  std::shared_ptr<Services> phone_;
};

}  // namespace

std::shared_ptr<Services> make_phone_services(std::filesystem::path module) {
  return std::make_shared<PhoneServices>(std::move(module));
}

}  // namespace pexora::device

#endif
