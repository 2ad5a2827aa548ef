// The device module's public face: each operation delegates to the module state.
#include "companion/device/device.hpp"

#include <chrono>

#include "companion/device/device_internal.hpp"

namespace pexora::device {

// Keeps the fraction of a second. This clock follows system time adjustments, so it can jump or
// run backwards.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Building the state also starts the device watch, so events may be posted to the executor before
// this returns. The pool is kept by reference and must outlive the device.
Device::Device(boost::asio::any_io_executor io, WorkerPool& pool,
               std::shared_ptr<Services> services, Clock clock,
               std::chrono::steady_clock::duration status_read_wait)
    : impl_(std::make_unique<Impl>(std::move(io), pool, std::move(services), std::move(clock),
                                   status_read_wait)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the public header
// only declares that type.
Device::~Device() = default;

// The state takes the udid by reference; as a by-value parameter it lives in this coroutine's
// frame until the awaited read ends.
boost::asio::awaitable<Json> Device::read_status(Udid udid) {
  co_return co_await impl_->read_status(udid);
}

boost::asio::awaitable<Json> Device::set_location(Json latitude, Json longitude, Udid udid,
                                                  bool drive) {
  co_return co_await impl_->set_location(std::move(latitude), std::move(longitude), std::move(udid),
                                         drive);
}

boost::asio::awaitable<Json> Device::clear_location(Udid udid, bool drive) {
  co_return co_await impl_->clear_location(std::move(udid), drive);
}

boost::asio::awaitable<Json> Device::pair(Udid udid) {
  co_return co_await impl_->pair(udid);
}

boost::asio::awaitable<Json> Device::drive_location(Json latitude, Json longitude,
                                                    std::string token, bool reopen, Udid udid) {
  co_return co_await impl_->drive_location(std::move(latitude), std::move(longitude),
                                           std::move(token), reopen, std::move(udid));
}

boost::asio::awaitable<Json> Device::drive_release(std::string token, bool force, Udid udid) {
  co_return co_await impl_->drive_release(std::move(token), force, std::move(udid));
}

boost::asio::awaitable<Json> Device::drive_clear(std::string token, bool force, Udid udid) {
  co_return co_await impl_->drive_clear(std::move(token), force, std::move(udid));
}

Json Device::drive_state() {
  return impl_->drive_state();
}

// Like the other awaitables here, it does nothing until awaited, and the device must stay alive
// until it completes.
boost::asio::awaitable<void> Device::release_simulations() {
  co_await impl_->release_simulations();
}

// Covers the work lock only; a quick drive update under the separate drive lock doesn't show here.
bool Device::work_locked() const {
  return impl_->lock.locked();
}

}  // namespace pexora::device
