// The development mode's file of virtual phones, watched while the engine runs: an edit plugs
// phones in, pulls them out or changes them as real phones would change.
//
// A timer on the io thread compares the file's status (size, modification time and file
// identity) with the last one at every tick, which costs one stat. The file is read (on the
// worker pool) only once its status has stood still for a whole tick since it changed, so that a
// save in progress is not read half-written, and file systems whose times are coarse miss no
// edit. An editor that saves by renaming a new file over the old one changes the identity and is
// seen like any other save.
//
// A file that is missing (deleted, or between the two steps of a save) changes nothing: the
// phones stay as last described until the file is back. A file that cannot be read, is larger
// than SimulatedServices::kMaxDescriptionBytes, is not JSON or does not follow the format is
// logged as a warning and ignored; the last good description stays.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/worker_pool.hpp"
#include "companion/device/simulated/simulated_services.hpp"

namespace pexora::device {

// How often the file's status is compared.
inline constexpr std::chrono::milliseconds kSimulatedDevicesWatchInterval{300};

// Reads the file, starts watching it on the io executor and returns the phones it describes.
// The watch ends when the io context stops or when the phones are let go. Throws as
// make_simulated_services does when the file is not a good description to start with.
std::shared_ptr<SimulatedServices> watch_simulated_devices(
    boost::asio::any_io_executor io, WorkerPool& pool, const std::filesystem::path& file,
    std::chrono::milliseconds interval = kSimulatedDevicesWatchInterval);

}  // namespace pexora::device
