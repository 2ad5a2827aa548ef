#include "companion/device/real/real_tunnel.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "companion/device/ios_version.hpp"
#include "companion/device/real/service_socket.hpp"
#include "devtunnel/device_tunnel.hpp"
#include "devtunnel/dtx_connection.hpp"
#include "devtunnel/link_stream.hpp"
#include "devtunnel/rsd_client.hpp"
#include "devtunnel/tunnel_thread.hpp"

namespace pexora::device::real {

namespace asio = boost::asio;
using devtunnel::ByteStream;
using devtunnel::DeviceTunnel;
using devtunnel::DtxConnection;
using devtunnel::LocationSimulationChannel;

namespace {

// The tunnel's thread and the tunnel on it, shared by the tunnel, its developer-tools
// connection and its channel, so that the thread outlives every object that runs on it.
struct Session {
  // The thread stops (letting the tunnel's last packets out) before the tunnel is destroyed.
  ~Session() { thread.stop(); }

  devtunnel::TunnelThread thread;
  std::shared_ptr<DeviceTunnel> tunnel;
  std::chrono::milliseconds step_timeout{};

  // Runs a step on the tunnel's thread and turns its failure into a ServiceError of `condition`
  // (a ServiceError it throws itself passes unchanged).
  template <class T>
  T step(std::function<asio::awaitable<T>()> make, const std::string& what, Condition condition) {
    // The step's own deadlines come first; this one only guards against a step that hangs.
    auto limit = step_timeout * 2 + std::chrono::seconds(5);
    try {
      return thread.run<T>(std::move(make), limit, what.c_str());
    } catch (...) {
      std::rethrow_exception(failure_of(std::current_exception(), what, condition));
    }
  }

  // A step's failure as the device layer reports it: a ServiceError as it is, anything else as
  // a ServiceError of `condition`.
  static std::exception_ptr failure_of(std::exception_ptr failure, const std::string& what,
                                       Condition condition) {
    try {
      std::rethrow_exception(failure);
    } catch (const ServiceError&) {
      return failure;
    } catch (const std::exception& e) {
      return std::make_exception_ptr(ServiceError(condition, what + " failed: " + e.what()));
    }
  }

  void on_thread(std::function<void()> f) {
    step<void>(
        [f = std::move(f)]() -> asio::awaitable<void> {
          f();
          co_return;
        },
        "Closing", Condition::layer);
  }
};

// The device layer's location channel: the developer-tools connection's own
// LocationSimulationChannel, each call run on the tunnel's thread.
class TunnelLocationChannel : public LocationChannel {
 public:
  TunnelLocationChannel(std::shared_ptr<Session> session, std::shared_ptr<DtxConnection> dtx)
      : session_(std::move(session)), dtx_(std::move(dtx)) {}

  void connect() override {
    auto dtx = dtx_;
    auto timeout = session_->step_timeout;
    // An optional, since a step's result must have a default value.
    channel_ = session_->step<std::optional<LocationSimulationChannel>>(
        [dtx, timeout]() -> asio::awaitable<std::optional<LocationSimulationChannel>> {
          auto opening = LocationSimulationChannel::open(dtx, timeout);
          co_return co_await std::move(opening);
        },
        "Opening the location-simulation channel", Condition::service_unavailable);
  }

  void set(double latitude, double longitude) override {
    session_->step<void>(setting(latitude, longitude), kSetting, Condition::os_io);
  }

  // The set runs on the tunnel's thread, which is where it always ran; only its caller does not
  // wait there. Its own deadline bounds it.
  bool sets_without_blocking() const override { return channel_.has_value(); }
  void start_set(double latitude, double longitude,
                 std::function<void(std::exception_ptr)> done) override {
    asio::co_spawn(
        session_->thread.executor(), setting(latitude, longitude),
        [done = std::move(done)](std::exception_ptr failure) {
          done(failure ? Session::failure_of(failure, kSetting, Condition::os_io) : nullptr);
        });
  }

  void clear() override {
    auto timeout = session_->step_timeout;
    session_->step<void>(
        [channel = require_channel(), timeout]() mutable -> asio::awaitable<void> {
          co_await channel.stop(timeout);
        },
        "Stopping the simulated location", Condition::os_io);
  }

  // The channel ends with its connection; closing it on its own sends nothing, so that a
  // location that should stay set is not touched.
  void close() override { channel_.reset(); }

 private:
  static constexpr const char* kSetting = "Setting the simulated location";

  std::function<asio::awaitable<void>()> setting(double latitude, double longitude) const {
    return [channel = require_channel(), latitude, longitude,
            timeout = session_->step_timeout]() mutable -> asio::awaitable<void> {
      co_await channel.set(latitude, longitude, timeout);
    };
  }

  const LocationSimulationChannel& require_channel() const {
    if (!channel_) throw ServiceError(Condition::layer, "The location channel is not open.");
    return *channel_;
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<DtxConnection> dtx_;
  std::optional<LocationSimulationChannel> channel_;
};

class RealDeveloperTools : public DeveloperTools {
 public:
  explicit RealDeveloperTools(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~RealDeveloperTools() override { close(); }

  void connect() override {
    auto device_tunnel = session_->tunnel;
    auto timeout = session_->step_timeout;
    dtx_ = session_->step<std::shared_ptr<DtxConnection>>(
        [device_tunnel, timeout]() -> asio::awaitable<std::shared_ptr<DtxConnection>> {
          auto service = device_tunnel->discovery().service(kDeveloperToolsService);
          if (!service) {
            throw ServiceError(Condition::service_unavailable,
                               "The iPhone offers no developer-tools service; the developer "
                               "disk image is not mounted.");
          }
          std::unique_ptr<ByteStream> stream =
              co_await device_tunnel->connect(service->port, timeout);
          auto executor = co_await asio::this_coro::executor;
          co_return DtxConnection::start(executor, std::move(stream));
        },
        "Connecting to the developer tools", Condition::service_unavailable);
  }

  std::unique_ptr<LocationChannel> location_channel() override {
    if (!dtx_) throw ServiceError(Condition::layer, "The developer tools are not connected.");
    return std::make_unique<TunnelLocationChannel>(session_, dtx_);
  }

  bool closed() const override { return !dtx_ || dtx_->closed(); }
  bool reader_running() const override { return dtx_ && dtx_->reader_running(); }

  void close() override {
    if (!dtx_ || closed_) return;
    closed_ = true;
    auto dtx = dtx_;
    session_->on_thread([dtx] { dtx->close(); });
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<DtxConnection> dtx_;
  bool closed_ = false;
};

class RealTunnel : public Tunnel {
 public:
  RealTunnel(std::string serial, RealTunnelOptions options)
      : serial_(std::move(serial)), options_(std::move(options)) {}
  ~RealTunnel() override { close(); }

  // Phones reset a discovery handshake that follows another one closely, and some versions reset
  // a second root channel: a handshake the phone resets or closes is tried once more, after a
  // pause. One that stays silent is not (its time-out is the answer).
  void open() override {
    if (session_) throw ServiceError(Condition::layer, "The developer tunnel is already open.");
    Handshake handshake;
    try {
      open_once(handshake);
    } catch (const ServiceError& e) {
      if (!handshake.started || *handshake.silent) throw;
      logging::log().warn(
          "The iPhone ended the developer tunnel's handshake ({}); trying once more", e.what());
      std::this_thread::sleep_for(options_.reopen_retry_pause);
      handshake = {};
      open_once(handshake);
    }
  }

  struct Handshake {
    bool started = false;  // the phone's service answered and the handshake began
    // It ended on its time-out; set on the tunnel's thread.
    std::shared_ptr<std::atomic<bool>> silent = std::make_shared<std::atomic<bool>>(false);
  };

  void open_once(Handshake& handshake) {
    ServiceSocket socket =
        open_service_socket(serial_, kCoreDeviceProxyService, kDeveloperTunnelMinVersion);
    auto session = std::make_shared<Session>();
    session->step_timeout = options_.step_timeout;
    auto executor = session->thread.executor();
    bool tls = socket.tls;
    int fd = socket.fd;
    devtunnel::TlsCredentials credentials{std::move(socket.certificate_pem),
                                          std::move(socket.private_key_pem)};
    auto timeout = options_.step_timeout;
    handshake.started = true;
    session->tunnel = session->step<std::shared_ptr<DeviceTunnel>>(
        [executor, tls, fd, credentials, timeout,
         silent = handshake.silent]() -> asio::awaitable<std::shared_ptr<DeviceTunnel>> {
          std::unique_ptr<ByteStream> link;
          if (tls) {
            link = co_await devtunnel::open_tls_stream(executor, fd, credentials);
          } else {
            link = devtunnel::make_descriptor_stream(executor, fd);
          }
          try {
            std::shared_ptr<DeviceTunnel> opened =
                co_await DeviceTunnel::open(std::move(link), timeout);
            co_return opened;
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::timed_out) *silent = true;
            throw;
          }
        },
        "Opening the developer tunnel", Condition::tunnel_unavailable);
    session_ = std::move(session);
  }

  // A phone lists the services of the developer disk image only once the image is mounted, so
  // after a mount that mounted it, the service list read when the tunnel opened lacks them. The
  // tunnel is then closed and opened afresh, which reads the list anew: a second discovery
  // connection on the same tunnel would replace the first, which some iOS versions refuse and
  // since iOS 27.2 ends every advertised service when the UUIDs differ.
  MountResult auto_mount() override {
    if (!options_.mount) {
      throw ServiceError(Condition::no_image,
                         "This version cannot mount the personalized developer disk image.");
    }
    MountResult result = options_.mount(serial_);
    if (result == MountResult::mounted && session_) reopen_after_mount();
    return result;
  }

  std::unique_ptr<DeveloperTools> developer_tools() override {
    if (!session_ || !session_->tunnel) {
      throw ServiceError(Condition::tunnel_unavailable, "The developer tunnel is not open.");
    }
    return std::make_unique<RealDeveloperTools>(session_);
  }

  bool has_discovery() const override {
    return session_ && session_->tunnel && session_->tunnel->has_discovery();
  }

  void close() override {
    if (!session_) return;
    auto session = std::move(session_);
    auto device_tunnel = session->tunnel;
    if (!device_tunnel) return;
    session->step<void>(
        [device_tunnel]() -> asio::awaitable<void> {
          // Long enough for one retransmission of a lost final segment.
          co_await device_tunnel->close_gracefully(std::chrono::milliseconds(1500));
        },
        "Closing the developer tunnel", Condition::layer);
  }

 private:
  // Runs on the worker pool, like every blocking tunnel call, so the pauses block no io thread.
  void reopen_after_mount() {
    for (int look = 1;; ++look) {
      close();
      std::this_thread::sleep_for(options_.reopen_spacing);
      open();
      if (lists_developer_tools() || look >= options_.image_service_looks) return;
      logging::log().info(
          "The iPhone does not list its developer tools yet after the mount; "
          "looking again");
      std::this_thread::sleep_for(options_.image_service_spacing);
    }
  }

  bool lists_developer_tools() {
    auto device_tunnel = session_->tunnel;
    return session_->step<bool>(
        [device_tunnel]() -> asio::awaitable<bool> {
          co_return device_tunnel->discovery().service(kDeveloperToolsService).has_value();
        },
        "Reading the service list", Condition::tunnel_unavailable);
  }

  std::string serial_;
  RealTunnelOptions options_;
  std::shared_ptr<Session> session_;
};

}  // namespace

std::unique_ptr<Tunnel> make_real_tunnel(std::string serial, RealTunnelOptions options) {
  return std::make_unique<RealTunnel>(std::move(serial), std::move(options));
}

}  // namespace pexora::device::real
