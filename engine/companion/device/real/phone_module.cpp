// The phone support module's entry points (see phone_services.hpp).
#include "companion/device/real/phone_services.hpp"
#include "companion/device/real/real_services.hpp"
#include "pexora/config.hpp"

extern "C" const char* pexora_phone_module_version() {
  return pexora::config::version.data();
}

extern "C" void pexora_phone_module_services(std::shared_ptr<pexora::device::Services>* out) {
  *out = pexora::device::make_real_services();
}
