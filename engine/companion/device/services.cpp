/*
 * Gives each Condition a fixed text, which differs from the codes in reports: tunnel_required is
 * reported as tunnel_failed.
 */
#include "companion/device/services.hpp"

namespace pexora::device {

const char* condition_name(Condition c) {
  // Without a default, compilers that warn about unhandled enumerators can flag a new condition; a
  // value outside the enumeration reads as "layer".
  switch (c) {
    case Condition::no_device:
      return "no_device";
    case Condition::password_required:
      return "password_required";
    case Condition::trust_denied:
      return "trust_denied";
    case Condition::pairing_pending:
      return "pairing_pending";
    case Condition::not_paired:
      return "not_paired";
    case Condition::developer_mode_off:
      return "developer_mode_off";
    case Condition::no_image:
      return "no_image";
    case Condition::tunnel_required:
      return "tunnel_required";
    case Condition::tunnel_unavailable:
      return "tunnel_unavailable";
    case Condition::service_unavailable:
      return "service_unavailable";
    case Condition::layer:
      return "layer";
    case Condition::os_io:
      return "os_io";
  }
  return "layer";
}

}  // namespace pexora::device
