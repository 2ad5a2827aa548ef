// Report builders, failure classification and the small value helpers of the device module.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "companion/device/coordinates.hpp"
#include "companion/device/device.hpp"
#include "companion/device/report_internal.hpp"
#include "pexora/wording.hpp"

namespace pexora::device {

Json error_object(std::string_view code, std::string_view message) {
  Json e = Json::object();
  e["code"] = std::string(code);
  e["message"] = std::string(message);
  return e;
}

// detail::report starts from this object and overwrites the device, the count and the simulated
// location, so a key added here appears in those reports too.
Json empty(Json error, Json busy) {
  Json r = Json::object();
  r["companion"] = true;
  r["busy"] = std::move(busy);
  r["device"] = nullptr;
  r["deviceCount"] = 0;
  r["simulated"] = nullptr;
  r["error"] = std::move(error);
  return r;
}

namespace {

// `message` is borrowed: it points to a literal or, for os_io, into the string given to row_for,
// which must outlive the row. `with_detail` decides whether the failure's own text follows the
// message in parentheses.
struct Row {
  const char* code;
  const char* message;
  bool with_detail;
};

// Several conditions can share a code while their messages differ: both tunnel conditions give
// tunnel_failed, and no_image and service_unavailable both give developer_image.
Row row_for(Condition c, const std::string& usb_unreachable) {
  switch (c) {
    case Condition::no_device:
      return {"no_device", detail::kNoDevice, false};
    case Condition::password_required:
      return {"password_required", "Unlock the iPhone and try again.", true};
    case Condition::trust_denied:
      return {"trust_denied",
              "The iPhone did not trust this computer. Unlock it, reconnect the cable, and tap "
              "Trust.",
              false};
    case Condition::pairing_pending:
      return {"pairing_pending", "Unlock the iPhone and tap Trust on this computer.", false};
    case Condition::not_paired:
      return {"not_paired", "This computer is not paired with the iPhone. Unlock it and tap Trust.",
              false};
    case Condition::developer_mode_off:
      return {"developer_mode_off", detail::kDeveloperModeOff, false};
    case Condition::no_image:
      return {"developer_image",
              "No Developer Disk Image is available for this iOS version. The first mount needs "
              "a network connection.",
              true};
    case Condition::tunnel_required:
      return {"tunnel_failed",
              "This iOS version needs a developer tunnel before the disk image can be mounted.",
              true};
    case Condition::tunnel_unavailable:
      return {"tunnel_failed", "The developer tunnel to the iPhone could not be opened.", true};
    case Condition::service_unavailable:
      return {"developer_image",
              "Developer services are not available. Check Developer Mode, then leave the phone "
              "unlocked and try again.",
              true};
    case Condition::os_io:
      return {"device_error", usb_unreachable.c_str(), true};
    // classify handles this condition before it asks for a row; the case keeps the switch complete
    // and falls to the generic row below.
    case Condition::layer:
      break;
  }
  return {"device_error", "The iPhone rejected the developer connection.", false};
}

// Here the failure's own text is the whole message, not an addition to one. The fallback is used
// when failure_detail returns an empty string, for a blank text or one that is too long.
Json detail_or(const std::exception& failure, const char* fallback) {
  auto d = detail::failure_detail(failure);
  return error_object("device_error", d.empty() ? std::string(fallback) : d);
}

}  // namespace

Json classify(const std::exception& failure) {
  return classify(failure, System::host().kind);
}

// `system` affects only the wording for os_io. The cast also matches classes derived from
// ServiceError, so a MultiplexerUnreachable is reported through its os_io condition.
Json classify(const std::exception& failure, SystemKind system) {
  if (const auto* e = dynamic_cast<const ServiceError*>(&failure)) {
    if (e->condition() == Condition::layer) {
      return detail_or(failure, "The iPhone rejected the developer connection.");
    }
    // Kept in a local because the row may point into it until the message is built.
    const std::string usb_unreachable = wording::usb_unreachable(system == SystemKind::macos);
    const Row row = row_for(e->condition(), usb_unreachable);
    return error_object(row.code, row.with_detail ? detail::failure_message(row.message, failure)
                                                  : std::string(row.message));
  }
  if (dynamic_cast<const InvalidValue*>(&failure)) {
    return error_object("invalid_coordinates",
                        detail::failure_message("Those coordinates cannot be simulated.", failure));
  }
  return detail_or(failure, "The companion could not talk to the iPhone.");
}

// A null pointer and a thrown object that is not a std::exception both end at the generic message
// after the try block.
Json classify(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return classify(e);
  } catch (...) {
  }
  return error_object("device_error", "The companion could not talk to the iPhone.");
}

namespace detail {

Json report(Json device, long count, Json simulated, Json error) {
  Json r = empty(std::move(error));
  r["device"] = std::move(device);
  r["deviceCount"] = count;
  r["simulated"] = std::move(simulated);
  return r;
}

// Values that only a reading could supply are null, meaning unknown, whereas `paired` and `ready`
// are plainly false.
Json partial(const std::string& serial, long count, Json error) {
  Json d = Json::object();
  d["udid"] = serial;
  d["name"] = nullptr;
  d["productVersion"] = nullptr;
  d["productType"] = nullptr;
  d["connectionType"] = "USB";
  d["paired"] = false;
  d["developerMode"] = nullptr;
  d["developerImageMounted"] = nullptr;
  d["ready"] = false;
  return report(std::move(d), count, nullptr, std::move(error));
}

std::string failure_detail(const std::exception& failure) {
  // Extraction by words also trims both ends and turns line breaks into spaces: "a\n\n  b "
  // becomes "a b".
  std::istringstream in(failure.what());
  std::string word, out;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  std::size_t chars = 0;  // code points, not bytes
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts a two-byte
  // letter once.
  for (unsigned char c : out) chars += (c & 0xC0) != 0x80;
  // A longer text is dropped whole, not cut; exactly 400 characters are kept.
  return chars > 400 ? std::string() : out;
}

std::string failure_message(std::string_view base, const std::exception& failure) {
  const auto d = failure_detail(failure);
  // With the base "Unlock the iPhone and try again." and the detail "timed out", the result is
  // "Unlock the iPhone and try again. (timed out)".
  if (d.empty() || base.find(d) != std::string_view::npos) return std::string(base);
  return std::string(base) + " (" + d + ")";
}

// The check must precede the conversion: get<double> throws the JSON library's own error on a
// string, which classify would report as device_error instead of invalid_coordinates.
Coordinates validate(const Json& latitude, const Json& longitude) {
  if (const auto problem = coordinates_problem(latitude, longitude)) {
    throw InvalidValue(std::string(*problem));
  }
  return Coordinates{latitude.get<double>(), longitude.get<double>()};
}

Json coordinates_json(double latitude, double longitude) {
  Json c = Json::object();
  c["latitude"] = latitude;
  c["longitude"] = longitude;
  return c;
}

std::string float_text(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace detail
}  // namespace pexora::device
