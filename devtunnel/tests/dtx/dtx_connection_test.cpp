// The developer-tools connection against the stand-in phone service over loopback TCP.
#include "devtunnel/dtx_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <optional>

#include "devtunnel/location_simulation.hpp"
#include "devtunnel/tests/fakes/fake_dtx.hpp"

namespace pexora::devtunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::FakeDtxOptions;
using testing::FakeDtxServer;
using ::testing::HasSubstr;

constexpr auto kCallTimeout = 20s;  // generous: the machine may be loaded

const std::string kSimulate = "simulateLocationWithLatitude:longitude:";
const std::string kStop = "stopLocationSimulation";
// The text that the fake records for our announcement; compression 0 tells the phone that we take
// no compressed messages.
const std::string kOurCapabilities =
    "client capabilities com.apple.private.DTXBlockCompression=0 "
    "com.apple.private.DTXConnection=1";

std::ptrdiff_t count(const std::vector<std::string>& events, const std::string& event) {
  return std::count(events.begin(), events.end(), event);
}

bool has(const std::vector<std::string>& events, const std::string& event) {
  return count(events, event) > 0;
}

// Waits (inside a test's coroutine) until `condition` holds, failing the test when it does not
// within a generous limit. The awaited result is a named local: g++ 12 mishandles a co_await
// nested inside the expressions the assertion macros build.
#define PEXORA_EXPECT_EVENTUALLY(condition)                                \
  do {                                                                     \
    const bool reached = co_await eventually([&] { return (condition); }); \
    EXPECT_TRUE(reached) << "never true: " #condition;                     \
  } while (false)

// The fake's events without the acknowledgement of its capabilities, which may come before or
// after the first call.
std::vector<std::string> calls_seen(const std::vector<std::string>& events) {
  // Drops that one event wherever it stands and keeps the order of the others, so a test can
  // compare the remaining list exactly.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e != "capabilities acked") out.push_back(e);
  }
  return out;
}

// Runs `call` and returns what it threw (nullptr when it returned).
template <class Awaitable>
asio::awaitable<std::exception_ptr> failure_of(Awaitable call) {
  // The awaitable is moved into this coroutine's frame and awaited there. Returning the exception
  // as a value lets a test go on after a failed call and look at the failure outside a catch
  // block.
  try {
    co_await std::move(call);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// What `failure` says when it is an Error.
template <class Error = std::exception>
std::string text_of(const std::exception_ptr& failure) {
  // A null pointer skips the rethrow and ends in "no exception". The three outcomes give different
  // texts, so a comparison that fails shows whether the call succeeded, threw something else or
  // carried the wrong message.
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.what();
  } catch (...) {
    return "an exception of another type";
  }
  return "no exception";
}

// Options for the fake, set by `edit`.
template <class Edit>
FakeDtxOptions options(Edit edit) {
  FakeDtxOptions o;
  edit(o);
  return o;
}

// Gives a default error code, which means success, both for no exception and for one of another
// type. Neither can therefore match an expected code such as timed_out; text_of tells the two
// apart.
boost::system::error_code code_of(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
  }
  return {};
}

// Fixture that runs the client side as coroutines on its own io_context, against a fake phone on
// loopback. A test calls serve() first, which sets the port, then run() with a coroutine that
// calls connect(). The tests wait by polling the fake's events and the connection's state, as the
// two sides progress independently.
class DtxConnectionTest : public ::testing::Test {
 protected:
  // A listening socket on an ephemeral loopback port; the fake takes it.
  int listen_on_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one; getsockname then writes the chosen
    // port back into address.
    socklen_t size = sizeof address;
    // The calls run in this order and stop at the first failure. Once listen has succeeded, the
    // system queues a connection even before the other side accepts it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size)) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port = ntohs(address.sin_port);
    return fd;
  }

  void serve(FakeDtxOptions options = {}) {
    // The fake must exist before connect() runs, because creating it also opens the listening
    // socket and stores its port.
    fake = std::make_unique<FakeDtxServer>(listen_on_loopback(), std::move(options));
  }

  asio::awaitable<std::shared_ptr<DtxConnection>> connect() {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    // The socket is moved into the stream, so from here on it is reached through the connection,
    // which the caller shares ownership of.
    co_return DtxConnection::start(executor, make_socket_stream(std::move(socket)));
  }

  // Waits (polling) until `condition` holds; false after a generous limit.
  template <class Condition>
  asio::awaitable<bool> eventually(Condition condition) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The condition is tested before the first wait, so one that already holds costs no delay.
    // Waiting on a timer rather than sleeping gives the io_context back to the connection's own
    // coroutines, which run on the same thread and have to make the condition true.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  // Runs the coroutine that `body` makes on the test's io_context until it finishes.
  template <class Body>
  void run(Body body) {
    bool done = false;
    std::exception_ptr failure;
    // The coroutine lambda's captures live in the body object and not in the coroutine frame, so
    // body has to stay alive until the coroutine is done. The handler writes to the two locals
    // above by reference.
    asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    // The loop wakes at least every 100 ms when nothing happens, so the deadline is noticed even
    // if the scenario hangs.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(100ms);
    // A failed assertion returns from here, so the exception below is looked at only for a
    // finished scenario.
    ASSERT_TRUE(done) << "the scenario did not finish";
    // Rethrown outside the io_context, so googletest reports it as a failure of the test.
    if (failure) std::rethrow_exception(failure);
  }

  // Declared first and so destroyed last, after the fake has gone.
  asio::io_context ioc;
  // Set by listen_on_loopback, or by a test that opens its own acceptor, and read by connect().
  std::uint16_t port = 0;
  std::unique_ptr<FakeDtxServer> fake;
};

// One variant of the fake phone. The name becomes part of the test's name, so it must be unique
// and use letters, digits and underscores.
struct HappyPathCase {
  const char* name;
  FakeDtxOptions options;
};

// NOLINTNEXTLINE(readability-identifier-naming): googletest looks for this name
void PrintTo(const HappyPathCase& c, std::ostream* out) {
  *out << c.name;
}

// Runs the same scenario for each variant of the phone, with the fixture's helpers.
class DtxHappyPath : public DtxConnectionTest,
                     public ::testing::WithParamInterface<HappyPathCase> {};

TEST_P(DtxHappyPath, ExchangesCapabilitiesOpensTheChannelSetsAndStops) {
  serve(GetParam().options);
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect();
    auto channel = co_await LocationSimulationChannel::open(connection, kCallTimeout);
    co_await channel.set(48.8584, 2.2945, kCallTimeout);
    // No polling is needed: the set call returns when the phone has replied, and by then the fake
    // has stored the position.
    EXPECT_EQ(fake->location(), std::make_pair(48.8584, 2.2945));
    // The event text checked below holds this position with six significant digits, so 40.690008
    // appears there as 40.69.
    co_await channel.set(40.690008, -74.045843, kCallTimeout);
    co_await channel.stop(kCallTimeout);
    EXPECT_EQ(fake->location(), std::nullopt);

    // Our acknowledgement is not tied to the reply of a call, so it may reach the fake later and
    // has to be waited for.
    if (GetParam().options.capabilities_expect_reply) {
      PEXORA_EXPECT_EVENTUALLY(has(fake->events(), "capabilities acked"));
    }
    // Ours come first, as Xcode sends them.
    EXPECT_THAT(calls_seen(fake->events()),
                ElementsAre(kOurCapabilities, "channel 1", "set 48.8584 2.2945",
                            "set 40.69 -74.0458", "stop"));
    // Neither stray replies nor fragments may have cost the connection, and its reader must still
    // be at work.
    EXPECT_FALSE(connection->closed());
    EXPECT_TRUE(connection->reader_running());
    connection->close();
  });
}

// Apart from the plain one, each variant changes one option of the fake. The scenario expects the
// same calls in the same order from them all, so these differences on the phone's side must not
// change what the client sends.
INSTANTIATE_TEST_SUITE_P(
    Phones, DtxHappyPath,
    ::testing::Values(HappyPathCase{"plain", {}},
                      HappyPathCase{"capabilities_expecting_reply",
                                    options([](auto& o) { o.capabilities_expect_reply = true; })},
                      HappyPathCase{"capabilities_in_fragments",
                                    options([](auto& o) { o.capabilities_fragment_size = 7; })},
                      HappyPathCase{"stray_replies",
                                    options([](auto& o) { o.stray_replies = true; })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DtxConnectionTest, RoutesEachReplyToItsCallWhateverTheOrder) {
  // The phone answers the set only after the stop, and refuses the stop: a call must get its
  // own reply, not the next one that comes.
  serve(options([](auto& o) {
    // The refusal text is looked for in the exception of the stop call further down.
    o.error_replies[kStop] = "Simulation is not running";
    o.answered_late.insert(kSimulate);
  }));
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect();
    auto channel = co_await LocationSimulationChannel::open(connection, kCallTimeout);
    // The outer optional tells whether the call has finished, the inner pointer whether it failed:
    // a null pointer inside means success.
    std::optional<std::exception_ptr> set_result, stop_result;
    // Both calls are started without waiting for the first, so two replies are outstanding at
    // once. The handler gets the failure of the spawned coroutine itself, which is ignored, and
    // then the result that failure_of returned.
    asio::co_spawn(ioc, failure_of(channel.set(1.5, 2.5, kCallTimeout)),
                   [&](std::exception_ptr, std::exception_ptr r) { set_result = r; });
    asio::co_spawn(ioc, failure_of(channel.stop(kCallTimeout)),
                   [&](std::exception_ptr, std::exception_ptr r) { stop_result = r; });
    PEXORA_EXPECT_EVENTUALLY(set_result && stop_result);
    EXPECT_EQ(text_of(*set_result), "no exception");
    // The error names the refused selector as well as the phone's own words, so a log shows which
    // call failed.
    EXPECT_THAT(text_of<std::runtime_error>(*stop_result),
                AllOf(HasSubstr("stopLocationSimulation"), HasSubstr("Simulation is not running")));
    // The refused stop left the simulated position in place.
    EXPECT_EQ(fake->location(), std::make_pair(1.5, 2.5));
    connection->close();
  });
}

TEST_F(DtxConnectionTest, RefusalsAndSilenceFailTheCallAndKeepTheConnection) {
  // The fake takes the set call but does not answer it, which leaves the client's time limit to
  // end the wait.
  serve(options([](auto& o) { o.unanswered.insert(kSimulate); }));
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect();

    // Each awaited operation is a named local (g++ 12 mishandles temporaries inside co_await).
    auto refuse = failure_of(
        connection->request_channel("com.apple.instruments.server.services.Nope", kCallTimeout));
    auto refused = co_await std::move(refuse);
    // The refusal arrives as a runtime_error that names the request's selector and the service
    // asked for.
    EXPECT_THAT(text_of<std::runtime_error>(refused),
                AllOf(HasSubstr("_requestChannelWithCode:identifier:"),
                      HasSubstr("com.apple.instruments.server.services.Nope is not available")));

    auto channel = co_await LocationSimulationChannel::open(connection, kCallTimeout);
    EXPECT_TRUE(has(fake->events(), "channel 2"));  // codes are not reused after a refusal
    // A short limit, since this call is meant to run into it. The calls that should succeed use
    // the long one.
    auto unanswered = failure_of(channel.set(1, 2, 300ms));
    auto silent = co_await std::move(unanswered);
    // The text is streamed too, so an unexpected failure shows what it was instead of just a
    // different code.
    EXPECT_EQ(code_of(silent), asio::error::timed_out) << text_of(silent);
    EXPECT_THAT(text_of(silent), HasSubstr(kSimulate));

    co_await channel.stop(kCallTimeout);  // the connection still works
    EXPECT_FALSE(connection->closed());
    connection->close();
  });
}

TEST_F(DtxConnectionTest, PhoneHangingUpEndsTheConnectionAndFailsPendingCalls) {
  serve(options([](auto& o) { o.unanswered.insert(kStop); }));
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect();
    auto channel = co_await LocationSimulationChannel::open(connection, kCallTimeout);
    co_await channel.set(10, 20, kCallTimeout);
    std::optional<std::exception_ptr> pending;
    asio::co_spawn(ioc, failure_of(channel.stop(kCallTimeout)),
                   [&](std::exception_ptr, std::exception_ptr r) { pending = r; });
    // Waits until the phone has received the stop, so that the call is surely pending when the
    // line is cut. Without this the cut could come before the call was sent.
    PEXORA_EXPECT_EVENTUALLY(has(fake->events(), "unanswered " + kStop));

    fake->drop_all();
    PEXORA_EXPECT_EVENTUALLY(pending.has_value());
    // The pending call ends with connection_aborted long before its 20 s limit, and the code
    // differs from the timed_out of an unanswered call.
    EXPECT_EQ(code_of(*pending), asio::error::connection_aborted);
    // The reader is polled for, as it may finish a little after the pending call has been failed.
    PEXORA_EXPECT_EVENTUALLY(!connection->reader_running());
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(fake->location(), std::nullopt);  // the phone dropped the simulation with it

    // The channel still holds the dead connection, and a new call on it must fail with the same
    // code rather than wait for its time limit.
    auto late = failure_of(channel.set(1, 2, kCallTimeout));
    auto after = co_await std::move(late);
    EXPECT_EQ(code_of(after), asio::error::connection_aborted);
  });
}

TEST_F(DtxConnectionTest, ClosingEndsTheReaderAndFailsPendingCalls) {
  serve(options([](auto& o) { o.unanswered.insert(kStop); }));
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect();
    auto channel = co_await LocationSimulationChannel::open(connection, kCallTimeout);
    co_await channel.set(10, 20, kCallTimeout);
    std::optional<std::exception_ptr> pending;
    asio::co_spawn(ioc, failure_of(channel.stop(kCallTimeout)),
                   [&](std::exception_ptr, std::exception_ptr r) { pending = r; });
    PEXORA_EXPECT_EVENTUALLY(has(fake->events(), "unanswered " + kStop));

    // Closed twice, since a second close must have no further effect.
    connection->close();
    connection->close();
    // The state changes at once, inside close(), while the pending call and the reader end later
    // on the io_context and are polled for.
    EXPECT_TRUE(connection->closed());
    PEXORA_EXPECT_EVENTUALLY(pending.has_value());
    EXPECT_EQ(code_of(*pending), asio::error::connection_aborted);
    PEXORA_EXPECT_EVENTUALLY(!connection->reader_running());
    // The fake learns of the close over TCP in its own time. The position is checked after this,
    // as it goes away together with the connection.
    PEXORA_EXPECT_EVENTUALLY(fake->open_connections() == 0);
    EXPECT_EQ(fake->location(), std::nullopt);

    {  // letting go of the last reference (here the channel's) closes a connection too
      // Both locals are destroyed at the end of this block, without a call to close().
      auto second = co_await connect();
      auto second_channel = co_await LocationSimulationChannel::open(second, kCallTimeout);
      // each connection counts its own channels
      EXPECT_EQ(count(fake->events(), "channel 1"), 2);
      // One and not two: the first connection is already gone on the phone's side.
      EXPECT_EQ(fake->open_connections(), 1);
    }
    PEXORA_EXPECT_EVENTUALLY(fake->open_connections() == 0);
  });
}

TEST_F(DtxConnectionTest, RefusesCallsBeyondTheBound) {
  serve(options([](auto& o) { o.unanswered.insert(kSimulate); }));
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect();
    auto channel = co_await LocationSimulationChannel::open(connection, kCallTimeout);
    int failed = 0;
    // Fills the table of pending calls up to its bound. The fake leaves them unanswered, so none
    // frees its place before the check.
    for (std::size_t i = 0; i < kDtxMaxPendingCalls; ++i) {
      asio::co_spawn(ioc, failure_of(channel.set(1, 2, kCallTimeout)),
                     [&](std::exception_ptr, std::exception_ptr) { ++failed; });
    }
    // Waits until the phone has seen them all, which proves that the calls up to the bound were
    // accepted and sent.
    PEXORA_EXPECT_EVENTUALLY(count(fake->events(), "unanswered " + kSimulate) ==
                             std::ptrdiff_t(kDtxMaxPendingCalls));
    auto one_more = failure_of(channel.set(1, 2, kCallTimeout));
    auto beyond = co_await std::move(one_more);
    // A length_error shows that the call was turned down at once for its number, not failed by the
    // connection or the time limit.
    EXPECT_THAT(text_of<std::length_error>(beyond), HasSubstr("Too many"));
    connection->close();
    // Besides checking that each pending call failed, this keeps the coroutine alive until the
    // handlers have run, since they add to a local variable of its frame.
    PEXORA_EXPECT_EVENTUALLY(failed == int(kDtxMaxPendingCalls));
  });
}

TEST_F(DtxConnectionTest, PeerAnnouncingAnOversizedSplitMessageLosesTheConnection) {
  // A raw peer instead of the fake: fragment 0 of 2 announcing more than a connection takes.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The acceptor takes the place of serve(), so the port has to be stored here for connect() to
  // find.
  port = acceptor.local_endpoint().port();
  run([&]() -> asio::awaitable<void> {
    // Connecting before accepting works on one thread because the system completes the connection
    // for a listening socket and queues it.
    auto connection = co_await connect();
    tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
    Bytes header;
    put_u32le(header, 0x1F3D5B79);
    put_u32le(header, 32);
    // Index 0 and then count 2, each in two bytes. With the length and four zero fields the header
    // comes to 32 bytes, the size it announces.
    put_le(header, 0, 2);
    put_le(header, 2, 2);
    // One byte more than the limit. The size is announced by fragment 0, so the connection can
    // refuse before any body has been sent.
    put_u32le(header, static_cast<std::uint32_t>(kDtxConnectionMaxMessage + 1));
    for (int i = 0; i < 4; ++i) put_u32le(header, 0);
    // The buffer only refers to header, which stays alive in the coroutine frame until the write
    // is done.
    auto buffer = asio::buffer(header);
    co_await asio::async_write(peer, buffer, asio::use_awaitable);
    // The call may start before or after the reader meets the bad header; either way it must fail
    // with the reason. The 60 s limit is far off, so the failure cannot be a timeout.
    auto call = failure_of(connection->request_channel(kLocationSimulationChannel, 60s));
    auto failure = co_await std::move(call);
    EXPECT_EQ(code_of(failure), asio::error::connection_aborted);
    EXPECT_THAT(text_of(failure), HasSubstr("larger than this connection takes"));
    PEXORA_EXPECT_EVENTUALLY(!connection->reader_running());
  });
}

}  // namespace
}  // namespace pexora::devtunnel
