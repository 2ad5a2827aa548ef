// The held simulations and one-shot locations, with the liveness rule and the close order.
#include "companion/device/simulations.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"

namespace pexora::device {

using detail::float_text;
using logging::log;
using logging::log_failure;

namespace {

// Passes over a null object, so a chain that opened only in part can go through the same closing
// code. A std::exception is logged and swallowed here so that a failing link does not keep the
// next one from closing.
template <class T>
void close_logged(T* object, const char* message) {
  if (!object) return;
  try {
    object->close();
  } catch (const std::exception& e) {
    log_failure(spdlog::level::info, message, e);
  }
}

// The completion of a set started on a channel's own thread: hands its outcome to the waiting
// coroutine on that coroutine's executor, once. A completion that is let go without being
// called (the channel's thread stopped first) reports the set as failed, so that nobody waits
// for ever.
template <class Handler>
class SetCompletion {
 public:
  explicit SetCompletion(Handler handler)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}
  SetCompletion(const SetCompletion&) = delete;
  SetCompletion& operator=(const SetCompletion&) = delete;
  // After an ordinary finish handler_ is already empty and this call does nothing; only a
  // completion destroyed before being called posts the failure.
  ~SetCompletion() {
    finish(std::make_exception_ptr(ServiceError(
        Condition::os_io, "The developer connection ended before the location was set.")));
  }

  // The first call wins and later ones return at the empty handler_. The handler is posted rather
  // than called, so the coroutine resumes neither on the channel's thread nor while mutex_ is
  // held.
  void finish(std::exception_ptr failure) {
    std::lock_guard once(mutex_);
    if (!handler_) return;
    boost::asio::post(work_.get_executor(), [handler = std::move(*handler_), failure]() mutable {
      std::move(handler)(failure);
    });
    // Moving the content out leaves the optional engaged, so it is emptied explicitly; otherwise a
    // second finish would post a moved-from handler. The work guard can go now because the handler
    // is already queued.
    handler_.reset();
    work_.reset();
  }

 private:
  std::mutex mutex_;
  // Declared before handler_ because members are initialised in declaration order: the constructor
  // must read the executor from the handler before moving the handler away.
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  std::optional<Handler> handler_;
};

// Starts the set on the channel and waits for its completion without blocking the thread.
Task<void> started_set(LocationChannel& channel, double latitude, double longitude) {
  auto start = [&channel, latitude, longitude](auto handler) {
    // Shared, so that the callback can be copied while the handler itself is only moved. When the
    // last copy goes, the destructor reports the set as failed.
    auto completion = std::make_shared<SetCompletion<decltype(handler)>>(std::move(handler));
    channel.start_set(latitude, longitude,
                      [completion](std::exception_ptr failure) { completion->finish(failure); });
  };
  // (A named operation: g++ 12 mishandles temporaries inside co_await.)
  auto op =
      boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          std::move(start), boost::asio::use_awaitable);
  // A failure passed to the completion is rethrown here, in the waiting coroutine.
  co_await std::move(op);
}

}  // namespace

Connections open_connections(Services& services, const std::string& serial, bool needs_tunnel_mount,
                             const CloseLines& lines,
                             const std::function<void(LocationChannel&)>& use) {
  Connections c;
  // Outside the try block: if this throws, there is no link to close yet. From here on each link
  // is stored in `c` before it is opened, so the handler below also closes one whose opening
  // failed.
  c.tunnel = services.tunnel(serial);
  try {
    c.tunnel->open();
    if (needs_tunnel_mount) c.tunnel->auto_mount();
    c.dvt = c.tunnel->developer_tools();
    c.dvt->connect();
    c.channel = c.dvt->location_channel();
    c.channel->connect();
    use(*c.channel);
  } catch (...) {
    close_connections(c, lines);
    throw;
  }
  return c;
}

void close_connections(Connections& connections, const CloseLines& lines) {
  // The reverse of the opening order, since each link runs over the one closed after it. The
  // pointers are kept, so alive() can still look at the objects afterwards.
  close_logged(connections.channel.get(), lines.channel);
  close_logged(connections.dvt.get(), lines.dvt);
  close_logged(connections.tunnel.get(), lines.tunnel);
}

void close_lockdown(Lockdown& lockdown) {
  close_logged(&lockdown, "Closing the lockdown connection failed");
}

bool Simulations::alive(const HeldSimulation& held) {
  const auto& c = held.connections;
  // `closed` is tested first and each pointer before its use, so the connections are not
  // questioned once closing has begun or when a link is absent.
  return !held.closed && c.tunnel && c.tunnel->has_discovery() && c.dvt && !c.dvt->closed() &&
         c.dvt->reader_running();
}

bool Simulations::set_if_alive(HeldSimulation& held, double latitude, double longitude) {
  // Locked before the check: closing may be announced right after alive() answers, but the
  // connections themselves cannot be closed until this set has returned.
  std::lock_guard in_use(held.use);
  if (!alive(held)) return false;
  held.connections.channel->set(latitude, longitude);
  return true;
}

Held Simulations::live(const std::string& serial) const {
  auto it = held_.find(serial);
  // A dead simulation stays in the table until it is dropped, so holds() can be true while this
  // returns null.
  return it != held_.end() && alive(*it->second) ? it->second : nullptr;
}

Held Simulations::any_live() const {
  for (const auto& [serial, held] : held_) {
    if (alive(*held)) return held;
  }
  return nullptr;
}

bool Simulations::holds(const std::string& serial) const {
  return held_.count(serial) > 0;
}

bool Simulations::simulates(const std::string& serial) const {
  return holds(serial) || one_shot_.count(serial);
}

bool Simulations::one_shot(const std::string& serial) const {
  return one_shot_.count(serial) && !holds(serial);
}

bool Simulations::any_active() const {
  return !one_shot_.empty() || any_live();
}

Json Simulations::value(const std::string& serial) const {
  if (auto it = held_.find(serial); it != held_.end()) {
    // A dead held simulation hides a one-shot location of the same serial: the answer is null, not
    // the one-shot coordinates.
    if (!alive(*it->second)) return nullptr;
    return detail::coordinates_json(it->second->latitude, it->second->longitude);
  }
  if (auto it = one_shot_.find(serial); it != one_shot_.end()) {
    return detail::coordinates_json(it->second.latitude, it->second.longitude);
  }
  return nullptr;
}

void Simulations::settle(const std::string& serial, double latitude, double longitude, bool clear) {
  // A held simulation has to be added before its set is settled, or its location would be recorded
  // as one-shot too. With nothing held, a set to 48.0, 2.0 is stored, and a later clear erases it.
  if (clear || holds(serial)) {
    one_shot_.erase(serial);
  } else {
    one_shot_[serial] = {latitude, longitude};
  }
}

void Simulations::forget_one_shot(const std::string& serial) {
  one_shot_.erase(serial);
}

Task<void> Simulations::add(Held held) {
  if (auto it = held_.find(held->serial); it != held_.end()) {
    auto previous = std::move(it->second);
    // Taken out of the table before the wait, so that other coroutines running meanwhile do not
    // find a simulation that is being closed.
    held_.erase(it);
    co_await close(std::move(previous));
  }
  const auto serial = held->serial;
  held_[serial] = std::move(held);
}

Task<bool> Simulations::quick_set(Held held, double latitude, double longitude) {
  // A worker may be inside a call on the connections (a clear, a close): then the set waits
  // for it on a worker, as it always did.
  if (held->use.try_lock()) {
    // Kept across the wait below, so a worker cannot close the connections during the set. A
    // std::mutex must be unlocked by the thread that locked it, which is why the completion has to
    // resume this coroutine on the io thread.
    std::unique_lock in_use(held->use, std::adopt_lock);
    if (!alive(*held)) co_return false;
    auto& channel = *held->connections.channel;
    if (channel.sets_without_blocking()) {
      co_await started_set(channel, latitude, longitude);
      co_return true;
    }
  }
  // The lock taken above is released by now if the channel would block; the job could not get it
  // otherwise. It checks liveness again, since the simulation may have died while the job waited.
  auto job = [held, latitude, longitude] { return set_if_alive(*held, latitude, longitude); };
  co_return co_await pool_.run(std::move(job));
}

Task<void> Simulations::update(Held held, double latitude, double longitude) {
  auto set = pool_.run([&] {
    std::lock_guard in_use(held->use);
    held->connections.channel->set(latitude, longitude);
  });
  // The failure is collected as a value because a coroutine cannot co_await inside a catch
  // handler, and the drop below has to be awaited.
  auto outcome = co_await attempt(std::move(set));
  if (outcome.failure) {
    // Dropped by object rather than by serial: another simulation may have taken its place in the
    // table during the set, and that one must stay.
    co_await drop(held);
    std::rethrow_exception(outcome.failure);
  }
  updated(*held, latitude, longitude);
}

void Simulations::updated(HeldSimulation& held, double latitude, double longitude) {
  held.latitude = latitude;
  held.longitude = longitude;
  log().info("Updated the simulated location for {} to {}, {}.", held.serial, float_text(latitude),
             float_text(longitude));
}

Task<void> Simulations::end(const std::string& serial, std::string_view clear_failed_line) {
  if (auto held = live(serial)) {
    auto clear = pool_.run([&] {
      std::lock_guard in_use(held->use);
      held->connections.channel->clear();
    });
    auto outcome = co_await attempt(std::move(clear));
    if (outcome.failure) log_failure(spdlog::level::info, clear_failed_line, outcome.failure);
  }
  // Runs whether the clear succeeded, failed or was skipped for a dead simulation. With nothing
  // held it still forgets the one-shot location.
  co_await drop(serial);
}

Task<void> Simulations::end(const std::string& serial) {
  co_await end(serial, "Stopping location simulation failed; closing the developer connection");
}

Task<void> Simulations::end_others(const std::string& serial) {
  // The serials are copied first because end() erases from held_, which would invalidate the
  // loop's iterator. Phones with only a one-shot location are not touched.
  std::vector<std::string> others;
  for (const auto& [other, held] : held_) {
    if (other != serial) others.push_back(other);
  }
  for (const auto& other : others) co_await end(other);
}

Task<void> Simulations::end_all(std::string_view clear_failed_line) {
  std::vector<std::string> serials;
  for (const auto& [serial, held] : held_) serials.push_back(serial);
  for (const auto& serial : serials) {
    // An earlier wait may have let another coroutine remove this one; end() would then still erase
    // its one-shot location.
    if (held_.count(serial)) co_await end(serial, clear_failed_line);
  }
}

Task<void> Simulations::drop(const std::string& serial) {
  Held held;
  if (auto it = held_.find(serial); it != held_.end()) {
    // Both tables are updated before the first wait. Holding the object here also keeps `serial`
    // valid when it refers to the simulation's own string, as it does when called from the
    // overload below.
    held = std::move(it->second);
    held_.erase(it);
  }
  one_shot_.erase(serial);
  if (held) co_await close(std::move(held));
}

Task<void> Simulations::drop(const Held& held) {
  auto it = held_.find(held->serial);
  if (it != held_.end() && it->second == held) {
    co_await drop(held->serial);
  } else {
    co_await close(held);
  }
}

Task<void> Simulations::drop_absent(const std::set<std::string>& present) {
  std::vector<std::string> gone;
  for (const auto& [serial, held] : held_) {
    if (!present.count(serial)) gone.push_back(serial);
  }
  for (const auto& serial : gone) {
    log().info("The iPhone {} disconnected. Closing its simulated location.", serial);
    co_await drop(serial);
  }
}

Task<Json> Simulations::retire_if_dead(const std::string& serial) {
  auto it = held_.find(serial);
  if (it == held_.end() || alive(*it->second)) co_return nullptr;
  log().warn("The held location simulation for {} is closed.", serial);
  // This empties the table entry, so the error is answered once and the next call returns null.
  co_await drop(serial);
  co_return error_object("device_error", detail::kConnectionClosed);
}

Task<void> Simulations::close(Held held) {
  // Only the first caller closes; a second returns at once, perhaps before the closing is done.
  // From here alive() is false, so a set_if_alive still waiting for the lock sends nothing.
  if (held->closed.exchange(true)) co_return;
  co_await pool_.run([&] {
    std::lock_guard in_use(held->use);
    close_connections(held->connections, kCloseLines);
  });
}

}  // namespace pexora::device
