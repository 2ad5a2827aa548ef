// Internal to the fake multiplexer: the phone's side of a connection made through Connect:
// lockdown (values, sessions, pairing, starting services) and the legacy location service; the
// image mounter is in fake_image_mounter.cpp.
#pragma once

#include "real/fake_usbmuxd.hpp"
#include "real/fake_wire.hpp"
#include "real/pair_identity.hpp"

namespace pexora::test {

using namespace fake_wire;

// The phone side of a connection made through Connect.
class LockdownPeer {
 public:
  LockdownPeer(FakeUsbmuxd& mux, std::string serial, int fd)
      : mux_(mux), serial_(std::move(serial)), stream_(fd) {}

  // Answers requests in turn on one connection. The handlers only fill in `reply`; sending it,
  // starting TLS and ending the connection are left to the end of the loop, in that order.
  void run_lockdown() {
    for (;;) {
      Plist request = stream_.read_frame();
      if (!request) return;
      std::string name = get_string(request.get(), "Request");
      if (should_drop(name)) return;
      Plist reply = own(plist_new_dict());
      plist_dict_set_item(reply.get(), "Request", plist_new_string(name.c_str()));
      bool start_tls = false, end = false;
      if (name == "QueryType") {
        plist_dict_set_item(reply.get(), "Type", plist_new_string("com.apple.mobile.lockdown"));
      } else if (name == "GetValue") {
        get_value(request.get(), reply.get());
      } else if (name == "StartSession") {
        start_tls = start_session(request.get(), reply.get());
      } else if (name == "StopSession") {
        session_ = false;
        end = true;  // the session's TLS ends here; this peer hangs up after answering
      } else if (name == "StartService") {
        start_service(request.get(), reply.get());
      } else if (name == "Pair") {
        pair(request.get(), reply.get());
      } else if (name == "Goodbye") {
        plist_dict_set_item(reply.get(), "Result", plist_new_string("Success"));
        end = true;
      } else {
        error(reply.get(), "UnknownRequest");
      }
      if (!stream_.write_frame(reply.get())) return;
      // TLS starts only after the StartSession reply has gone out in the clear, since the client
      // learns from that reply that it must start its own side. Done earlier, the reply would be
      // encrypted before the client expects it.
      if (start_tls && !stream_.start_tls()) return;
      if (end) return;
    }
  }

  // The image mounter service (fake_image_mounter.cpp).
  void run_image_mounter();

  // `slot` is the entry reserved when the connection was made, so that commands are kept in
  // the order the client connected, whichever connection's thread reads to the end first.
  void run_simulate_location(std::size_t slot) {
    // The service sends no answer; all that the client writes until it closes counts as one entry.
    // With slots 0 and 1 reserved, the second connection may fill slot 1 while slot 0 is still
    // empty.
    std::string bytes = stream_.read_all();
    mux_.update(serial_, [&](FakePhone& p) { p.location_commands.at(slot) = std::move(bytes); });
  }

 private:
  // A copy, so it does not follow later changes. Throws `std::out_of_range` if the phone has been
  // removed.
  FakePhone state() { return mux_.phone(serial_); }

  bool should_drop(const std::string& name) {
    // An empty name must not match, or a request without one would be dropped whenever `drop_on`
    // is empty, which is how dropping is switched off.
    if (name.empty() || state().drop_on != name) return false;
    // Shuts down all connections of this phone, not just this one, as if the phone itself had
    // gone.
    mux_.hang_up(serial_);
    return true;
  }

  static void error(plist_t reply, const char* text) {
    plist_dict_set_item(reply, "Error", plist_new_string(text));
  }

  // Without a key the reply holds the whole dictionary of values, with a key just that one. The
  // values are built anew each time, and which ones exist depends on whether a session is open.
  void get_value(plist_t request, plist_t reply) {
    FakePhone p = state();
    std::string domain = get_string(request, "Domain");
    std::string key = get_string(request, "Key");
    if (!domain.empty()) plist_dict_set_item(reply, "Domain", plist_new_string(domain.c_str()));
    if (!key.empty()) plist_dict_set_item(reply, "Key", plist_new_string(key.c_str()));
    if (domain == "com.apple.security.mac.amfi" && key == "DeveloperModeStatus") {
      // The session is checked before the version, so outside a session even a phone below 16
      // answers "GetProhibited". Inside one, "15.7" gives 15 and "MissingValue".
      if (!session_) return error(reply, "GetProhibited");
      if (std::stoi(p.version) < 16) return error(reply, "MissingValue");
      plist_dict_set_item(reply, "Value", plist_new_bool(p.developer_mode));
      return;
    }
    if (!domain.empty()) return error(reply, "MissingValue");
    plist_t values = plist_new_dict();
    plist_dict_set_item(values, "DeviceName", plist_new_string(p.name.c_str()));
    plist_dict_set_item(values, "ProductVersion", plist_new_string(p.version.c_str()));
    plist_dict_set_item(values, "ProductType", plist_new_string(p.product_type.c_str()));
    plist_dict_set_item(values, "UniqueDeviceID", plist_new_string(p.serial.c_str()));
    plist_dict_set_item(values, "DeviceClass", plist_new_string("iPhone"));
    plist_dict_set_item(values, "UniqueChipID", plist_new_uint(p.ecid));
    const std::string& pub = phone_identity().public_key_pkcs1;
    plist_dict_set_item(values, "DevicePublicKey", plist_new_data(pub.data(), pub.size()));
    // Outside a session these two are left out of the full dictionary, and asking for one by key
    // gives "MissingValue".
    if (session_) {
      plist_dict_set_item(values, "ActivationState", plist_new_string("Activated"));
      plist_dict_set_item(values, "WiFiAddress", plist_new_string("a0:b1:c2:d3:e4:f5"));
    }
    if (key.empty()) {
      // The reply now owns `values`, so this path must return before the `plist_free` below.
      plist_dict_set_item(reply, "Value", values);
      return;
    }
    plist_t value = plist_dict_get_item(values, key.c_str());
    if (value) {
      // `value` still belongs to `values`, which is freed below, so the reply gets a copy of its
      // own.
      plist_dict_set_item(reply, "Value", plist_copy(value));
    } else {
      error(reply, "MissingValue");
    }
    plist_free(values);
  }

  // Returns true only if the session was accepted, which tells the caller to start TLS once the
  // reply is sent.
  bool start_session(plist_t request, plist_t reply) {
    std::string host_id = get_string(request, "HostID");
    FakePhone p = state();
    // The empty check matters for a phone that trusts no host: its `trusted_host_id` is empty, and
    // a request without a HostID would otherwise equal it.
    if (host_id.empty() || host_id != p.trusted_host_id) {
      error(reply, "InvalidHostID");
      return false;
    }
    session_ = true;
    plist_dict_set_item(reply, "SessionID", plist_new_string("F00D-SESSION"));
    plist_dict_set_item(reply, "EnableSessionSSL", plist_new_bool(1));
    return true;
  }

  void start_service(plist_t request, plist_t reply) {
    std::string service = get_string(request, "Service");
    plist_dict_set_item(reply, "Service", plist_new_string(service.c_str()));
    if (!session_) return error(reply, "SessionInactive");
    FakePhone p = state();
    // The location service exists only while an image is mounted and below version 17: a phone on
    // "16.4" with an image offers it, one on "17.0" does not, unless a test has registered it as
    // an extra service.
    bool known = service == "com.apple.mobile.mobile_image_mounter" ||
                 (service == "com.apple.dt.simulatelocation" && p.image_mounted &&
                  std::stoi(p.version) < 17);
    bool ssl = false;
    {
      std::lock_guard lock(mux_.mutex_);
      auto extra = mux_.extra_services_.find(service);
      // Services added by a test are looked at only when the built-in rule says no. `offered` runs
      // with the multiplexer's mutex held.
      if (!known && extra != mux_.extra_services_.end() && extra->second.offered(p)) {
        known = true;
        ssl = extra->second.ssl;
      }
    }
    if (!known) return error(reply, "InvalidService");
    uint16_t port = 0;
    {
      std::lock_guard lock(mux_.mutex_);
      // Each start gets a new port, noted with this phone's serial. Connect looks the port up
      // there and removes the entry, so it serves one connection from the same phone.
      port = mux_.next_port_++;
      mux_.services_[port] = {serial_, service};
    }
    plist_dict_set_item(reply, "Port", plist_new_uint(port));
    plist_dict_set_item(reply, "EnableServiceSSL", plist_new_bool(ssl ? 1 : 0));
  }

  void pair(plist_t request, plist_t reply) {
    plist_t record = plist_dict_get_item(request, "PairRecord");
    std::string host_id = get_string(record, "HostID");
    PairAnswer answer = PairAnswer::accept;
    mux_.update(serial_, [&](FakePhone& p) {
      ++p.pair_requests;
      // Pending rounds are used up before `pair_answer` counts: with 2 rounds and `accept`, the
      // first two requests are answered "pending" and the third is accepted.
      if (p.pending_rounds > 0) {
        --p.pending_rounds;
        answer = PairAnswer::pending;
      } else {
        answer = p.pair_answer;
      }
      // Trust is set in the same update that decides the answer, so a StartSession with this
      // HostID works as soon as the client has the reply.
      if (answer == PairAnswer::accept) p.trusted_host_id = host_id;
    });
    switch (answer) {
      case PairAnswer::accept:
        plist_dict_set_item(reply, "EscrowBag", plist_new_data("escrow", 6));
        break;
      case PairAnswer::deny:
        error(reply, "UserDeniedPairing");
        break;
      case PairAnswer::pending:
        error(reply, "PairingDialogResponsePending");
        break;
      case PairAnswer::locked:
        error(reply, "PasswordProtected");
        break;
    }
  }

  FakeUsbmuxd& mux_;
  std::string serial_;
  Stream stream_;
  // Belongs to this connection alone: a session opened on one connection gives no rights on
  // another.
  bool session_ = false;
};

}  // namespace pexora::test
