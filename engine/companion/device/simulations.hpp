// What the engine simulates on each phone: the held simulations of iOS 17 and later (a
// developer connection kept open for as long as the location is to last) and the one-shot
// locations set before iOS 17. Simulations is the one owner of both tables, of the rule that
// says whether a held simulation is alive, and of the order in which its connections open and
// close. Everything runs on the io thread, except the members marked for workers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/attempt.hpp"
#include "base/worker_pool.hpp"
#include "companion/device/report_internal.hpp"
#include "companion/device/services.hpp"

namespace pexora::device {

// The chain that carries an iOS 17+ location: the developer tunnel, the developer-tools
// connection over it and the location channel on that connection.
struct Connections {
  std::unique_ptr<Tunnel> tunnel;
  std::unique_ptr<DeveloperTools> dvt;
  std::unique_ptr<LocationChannel> channel;
};

// The log lines of a close failure of each link, for a chain that failed to open and for one
// that was in use.
struct CloseLines {
  const char* channel;
  const char* dvt;
  const char* tunnel;
};
inline constexpr CloseLines kFailedOpenLines{"Closing a failed location simulation channel failed",
                                             "Closing a failed DVT connection failed",
                                             "Closing a failed developer tunnel failed"};
inline constexpr CloseLines kCloseLines{"Closing the location simulation channel failed",
                                        "Closing the DVT connection failed",
                                        "Closing the developer tunnel failed"};

// On a worker: opens the tunnel (mounting the developer disk image over it when asked), the
// developer-tools connection and the channel, then hands the channel to `use`. When any step
// fails, closes what it opened (logging with `lines`) and rethrows.
Connections open_connections(Services& services, const std::string& serial, bool needs_tunnel_mount,
                             const CloseLines& lines,
                             const std::function<void(LocationChannel&)>& use);
// On a worker: closes the channel, then the developer-tools connection, then the tunnel; a
// failure is logged at info level with its line and otherwise ignored.
void close_connections(Connections& connections, const CloseLines& lines);
// On a worker: closes a lockdown connection, logging a failure.
void close_lockdown(Lockdown& lockdown);

// An iOS 17+ override held open: it lasts while the developer-tools connection stays open.
struct HeldSimulation {
  std::string serial;
  Connections connections;
  double latitude = 0.0;  // the location last set on the channel
  double longitude = 0.0;
  std::atomic<bool> closed = false;  // set on the io thread before the closing starts
  // Serialises the workers' calls on the connections: a drive's quick update may run while a
  // locked operation clears or closes the same held simulation.
  std::mutex use;
};
using Held = std::shared_ptr<HeldSimulation>;

class Simulations {
 public:
  explicit Simulations(WorkerPool& pool) : pool_(pool) {}

  // The liveness rule: its closing has not begun, its tunnel still has its discovery
  // connection, and its developer-tools connection is open with its reader running. Safe on
  // any thread.
  static bool alive(const HeldSimulation& held);
  // On a worker: sets the location on the channel when the held simulation is alive; false
  // (nothing sent) when it is not. A failed set throws.
  static bool set_if_alive(HeldSimulation& held, double latitude, double longitude);

  // The serial's held simulation when it is alive; null otherwise.
  Held live(const std::string& serial) const;
  // A live held simulation of any phone; null when there is none.
  Held any_live() const;
  // Whether the serial has a held simulation, alive or not.
  bool holds(const std::string& serial) const;
  // Whether the serial has a held simulation (alive or not) or a one-shot location.
  bool simulates(const std::string& serial) const;
  // Whether the serial has a one-shot location and no held simulation.
  bool one_shot(const std::string& serial) const;
  // Whether any phone has a one-shot location or a live held simulation.
  bool any_active() const;
  // What a status report shows in `simulated`: a held simulation's location while it is
  // alive (null once it is not), otherwise the one-shot location, or null.
  Json value(const std::string& serial) const;

  // After a successful change: a clear, or a set that left a held simulation, forgets the
  // serial's one-shot location; any other set records it.
  void settle(const std::string& serial, double latitude, double longitude, bool clear);
  // Forgets the serial's one-shot location.
  void forget_one_shot(const std::string& serial);

  // Stores a newly opened held simulation, dropping one the serial had before.
  Task<void> add(Held held);
  // Sets the location on the channel when the held simulation is alive, without a worker when
  // the channel can (the set runs on its own thread, and the io thread waits for its
  // completion) and on a worker otherwise. False (nothing sent) when it is not alive; a failed
  // set throws. The held simulation is neither recorded nor dropped.
  Task<bool> quick_set(Held held, double latitude, double longitude);
  // Sets a new location on the channel; when that fails the held simulation is dropped and
  // the failure goes on upward.
  Task<void> update(Held held, double latitude, double longitude);
  // Records a location that was set on the held simulation's channel.
  void updated(HeldSimulation& held, double latitude, double longitude);
  // Clears the location on the serial's held simulation when it is alive (a failure is logged
  // with `clear_failed_line`), then drops it.
  Task<void> end(const std::string& serial, std::string_view clear_failed_line);
  Task<void> end(const std::string& serial);
  // Ends the held simulations of every phone but this one.
  Task<void> end_others(const std::string& serial);
  // Ends every held simulation (at shutdown).
  Task<void> end_all(std::string_view clear_failed_line);
  // Removes the serial's held simulation and one-shot location, closing the held simulation
  // without clearing the location (closing the connection ends the override).
  Task<void> drop(const std::string& serial);
  // Drops this held simulation: through its serial while the table still holds it, on its own
  // when it has been replaced.
  Task<void> drop(const Held& held);
  // Drops the held simulation of every phone that is not present.
  Task<void> drop_absent(const std::set<std::string>& present);
  // Drops the serial's held simulation when it has died, answering the error the status
  // report then carries; null otherwise.
  Task<Json> retire_if_dead(const std::string& serial);

 private:
  Task<void> close(Held held);

  WorkerPool& pool_;
  std::map<std::string, Held> held_;                     // serial -> held simulation
  std::map<std::string, detail::Coordinates> one_shot_;  // serial -> one-shot location
};

}  // namespace pexora::device
