// Pairing: a lockdown connection with auto-pairing, waiting for the user's answer to the
// trust dialog under the work lock.
#include "companion/device/device_internal.hpp"

namespace pexora::device {

Task<Json> Device::Impl::pair(Udid udid) {
  if (!co_await lock_for_change()) co_return busy_report();
  AsyncLock::Guard guard(lock);
  auto step = pair_attempt(udid);
  co_return co_await locked_report("pair", "Pairing failed", std::move(step));
}

Task<Json> Device::Impl::pair_attempt(const Udid& udid) {
  auto selected = co_await select_or_answer(udid);
  if (!selected.answer.is_null()) co_return selected.answer;
  const auto serial = *selected.selection.serial;
  const auto count = selected.selection.count;

  auto reading = co_await connect_and_read(serial, count, true, "Pairing failed");
  co_return std::move(reading.report);
}

}  // namespace pexora::device
