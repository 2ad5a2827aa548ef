// The real backend's watch of the listing: a listening connection to the USB multiplexer on a
// thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "companion/device/services.hpp"

namespace pexora::device::real {

// How long the watch waits before it tries the multiplexer again after failing to reach it or
// losing it.
inline constexpr std::chrono::milliseconds kUsbmuxWatchRetry{500};

// Connects to the multiplexer where libusbmuxd would (USBMUXD_SOCKET_ADDRESS), asks it to
// announce devices, reads the listing once libusbmuxd's way, and announces `listed` with it;
// then `attached` and `detached` as the multiplexer announces them. When the connection cannot
// be made, is refused or ends, it announces `lost` (once it had announced a listing) and tries
// again after `retry`.
std::unique_ptr<DeviceWatch> watch_usbmux(std::function<void(ListingEvent)> announce,
                                          std::chrono::milliseconds retry = kUsbmuxWatchRetry);

// The multiplexer's listing, read the way libusbmuxd reads it, in its order. Throws ServiceError
// (os_io) naming why the multiplexer cannot be reached. Blocks.
std::vector<DeviceEntry> list_usbmux_devices();

}  // namespace pexora::device::real
