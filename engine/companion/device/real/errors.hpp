// How the error codes of libimobiledevice, libusbmuxd and the image mounter map onto the
// conditions the engine tells apart, and helpers that throw the matching ServiceError.
#pragma once

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobile_image_mounter.h>
#include <libimobiledevice/service.h>

#include <string>

#include "companion/device/services.hpp"

namespace pexora::device::real {

Condition condition_of(idevice_error_t error);
Condition condition_of(lockdownd_error_t error);
Condition condition_of(service_error_t error);
Condition condition_of(mobile_image_mounter_error_t error);
// A negative return of a libusbmuxd call that talks to the multiplexer daemon.
Condition usbmuxd_condition(int result);

// "<what>: <library text> (<code>)", the text carried by the thrown ServiceError.
std::string error_text(const std::string& what, idevice_error_t error);
std::string error_text(const std::string& what, lockdownd_error_t error);
std::string error_text(const std::string& what, service_error_t error);
std::string error_text(const std::string& what, mobile_image_mounter_error_t error);

// Throw a ServiceError for a failed call; `what` says what was being done.
template <class E>
[[noreturn]] void fail(const std::string& what, E error) {
  throw ServiceError(condition_of(error), error_text(what, error));
}

// Throw when the call did not succeed (every success code of these libraries is 0).
template <class E>
void check(E error, const std::string& what) {
  if (static_cast<int>(error) != 0) fail(what, error);
}

}  // namespace pexora::device::real
