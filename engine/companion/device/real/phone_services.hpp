// The real backend as the engine runs it. Watching and listing the USB multiplexer is small and
// needed at once; everything that talks to a phone (lockdown over TLS, image downloads, the
// developer tunnel over HTTP/2) is large and needed only when a phone is there. That part is a
// module of its own, beside the engine's executable, loaded the first time a phone is talked to:
// an engine that waits without a phone never maps OpenSSL, libimobiledevice or nghttp2.
#pragma once

#include <filesystem>
#include <memory>

#include "companion/device/services.hpp"

namespace pexora::device {

// The module's file name, beside the engine's executable.
inline constexpr const char* kPhoneModuleName = "pexora-engine-phone.so";

// The listing and the watch here; connect and tunnel through the module at `module` (beside the
// running executable when empty), loaded on their first call. A module that cannot be loaded
// fails that call with a ServiceError (layer) naming the reason, and the next call tries again.
std::shared_ptr<Services> make_phone_services(std::filesystem::path module = {});

}  // namespace pexora::device

// What the module exports (C names, looked up with dlsym).
extern "C" {
// The version the module was built as; it is used only by an engine of the same version.
const char* pexora_phone_module_version();
// The real backend, with its default options.
void pexora_phone_module_services(std::shared_ptr<pexora::device::Services>* out);
}
