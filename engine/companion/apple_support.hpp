// Whether Apple's device support software (the USB multiplexer) is present and running.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/worker_pool.hpp"
#include "companion/system.hpp"

namespace pexora::apple_support {

using Json = nlohmann::ordered_json;

// A fresh support record. Blocking work (the service query, the TCP probe) runs on the pool
// and is awaited, so the io thread never waits behind it; where nothing blocks it answers at once.
boost::asio::awaitable<Json> read_apple_device_support(WorkerPool& pool,
                                                       const System& sys = System::host());

// The error object a record calls for, or nothing.
std::optional<Json> missing_support_error(const Json& record);

// The error a reply carries in place of the report's own (the report as the device module
// returned it), or nothing: the support error explains a missing phone, and a multiplexer that
// cannot be reached, better than "no_device" or "device_error" can.
std::optional<Json> override_error(const Json& report, const Json& record);

}  // namespace pexora::apple_support
