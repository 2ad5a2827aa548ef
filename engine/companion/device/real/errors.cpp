#include "companion/device/real/errors.hpp"

namespace pexora::device::real {

Condition condition_of(idevice_error_t error) {
  switch (error) {
    case IDEVICE_E_NO_DEVICE:
      return Condition::no_device;
    // A connection through the multiplexer failed, or the socket gave too little or nothing
    // in time: the phone could not be reached.
    case IDEVICE_E_UNKNOWN_ERROR:
    case IDEVICE_E_NOT_ENOUGH_DATA:
    case IDEVICE_E_TIMEOUT:
      return Condition::os_io;
    // TLS with this computer's pairing identity failed.
    case IDEVICE_E_SSL_ERROR:
      return Condition::not_paired;
    default:
      return Condition::layer;
  }
}

Condition condition_of(lockdownd_error_t error) {
  switch (error) {
    case LOCKDOWN_E_PASSWORD_PROTECTED:
    case LOCKDOWN_E_ESCROW_LOCKED:  // locked since boot: must be unlocked once first
      return Condition::password_required;
    case LOCKDOWN_E_USER_DENIED_PAIRING:
      return Condition::trust_denied;
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
      return Condition::pairing_pending;
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_SSL_ERROR:
      return Condition::not_paired;
    case LOCKDOWN_E_MUX_ERROR:
    case LOCKDOWN_E_RECEIVE_TIMEOUT:
      return Condition::os_io;
    case LOCKDOWN_E_INVALID_SERVICE:
    case LOCKDOWN_E_MISSING_SERVICE:
    case LOCKDOWN_E_SERVICE_PROHIBITED:
    case LOCKDOWN_E_SERVICE_LIMIT:
      return Condition::service_unavailable;
    default:
      return Condition::layer;
  }
}

Condition condition_of(service_error_t error) {
  switch (error) {
    case SERVICE_E_MUX_ERROR:
    case SERVICE_E_NOT_ENOUGH_DATA:
    case SERVICE_E_TIMEOUT:
      return Condition::os_io;
    case SERVICE_E_START_SERVICE_ERROR:
      return Condition::service_unavailable;
    default:
      return Condition::layer;
  }
}

Condition condition_of(mobile_image_mounter_error_t error) {
  switch (error) {
    case MOBILE_IMAGE_MOUNTER_E_CONN_FAILED:
      return Condition::os_io;
    case MOBILE_IMAGE_MOUNTER_E_DEVICE_LOCKED:
      return Condition::password_required;
    default:
      return Condition::layer;
  }
}

// The multiplexer daemon is part of the operating system's USB stack: when it cannot be reached
// the phone cannot be reached either, whether one is plugged in or not. Reporting "no device"
// would send the user to the cable while the fix is to install or start the daemon.
Condition usbmuxd_condition(int) {
  return Condition::os_io;
}

namespace {

std::string with_code(const std::string& what, const char* text, int code) {
  return what + ": " + (text && *text ? text : "error") + " (" + std::to_string(code) + ")";
}

const char* idevice_text(idevice_error_t error) {
  switch (error) {
    case IDEVICE_E_INVALID_ARG:
      return "invalid argument";
    case IDEVICE_E_NO_DEVICE:
      return "no such device";
    case IDEVICE_E_NOT_ENOUGH_DATA:
      return "not enough data";
    case IDEVICE_E_SSL_ERROR:
      return "TLS error";
    case IDEVICE_E_TIMEOUT:
      return "timed out";
    default:
      return "could not connect through the USB multiplexer";
  }
}

const char* service_text(service_error_t error) {
  switch (error) {
    case SERVICE_E_INVALID_ARG:
      return "invalid argument";
    case SERVICE_E_MUX_ERROR:
      return "connection through the USB multiplexer failed";
    case SERVICE_E_SSL_ERROR:
      return "TLS error";
    case SERVICE_E_START_SERVICE_ERROR:
      return "the service could not be started";
    case SERVICE_E_NOT_ENOUGH_DATA:
      return "not enough data";
    case SERVICE_E_TIMEOUT:
      return "timed out";
    default:
      return "unknown error";
  }
}

const char* image_mounter_text(mobile_image_mounter_error_t error) {
  switch (error) {
    case MOBILE_IMAGE_MOUNTER_E_INVALID_ARG:
      return "invalid argument";
    case MOBILE_IMAGE_MOUNTER_E_PLIST_ERROR:
      return "malformed answer";
    case MOBILE_IMAGE_MOUNTER_E_CONN_FAILED:
      return "connection failed";
    case MOBILE_IMAGE_MOUNTER_E_COMMAND_FAILED:
      return "command failed";
    case MOBILE_IMAGE_MOUNTER_E_DEVICE_LOCKED:
      return "the device is locked";
    default:
      return "unknown error";
  }
}

}  // namespace

std::string error_text(const std::string& what, idevice_error_t error) {
  return with_code(what, idevice_text(error), error);
}
std::string error_text(const std::string& what, lockdownd_error_t error) {
  return with_code(what, lockdownd_strerror(error), error);
}
std::string error_text(const std::string& what, service_error_t error) {
  return with_code(what, service_text(error), error);
}
std::string error_text(const std::string& what, mobile_image_mounter_error_t error) {
  return with_code(what, image_mounter_text(error), error);
}

}  // namespace pexora::device::real
