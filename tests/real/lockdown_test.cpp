// Lockdown connections without auto-pairing and the values a status read needs.
#include <fcntl.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "companion/device/real/real_lockdown.hpp"
#include "real/real_fixture.hpp"

namespace pexora::test {
namespace {

using device::Condition;

constexpr const char* kSerial = "00008110-000A1B2C3D4E5F60";
constexpr const char* kRawSerial = "00008110000A1B2C3D4E5F60";

TEST_F(RealBackendTest, PairedPhoneGivesItsValuesAndState) {
  FakePhone p = paired(kSerial);
  p.serial = kRawSerial;
  mux_->add(p);
  mux_->set_pair_record(kSerial, *mux_->pair_record(kSerial));

  auto lockdown = services_->connect(kSerial, false, std::nullopt);
  auto values = lockdown->device_values();
  EXPECT_EQ(values["DeviceName"], "Test iPhone");
  EXPECT_EQ(values["ProductVersion"], "16.4");
  EXPECT_EQ(values["ProductType"], "iPhone14,2");
  EXPECT_EQ(values["ActivationState"], "Activated");  // only shown inside a session
  EXPECT_TRUE(lockdown->paired());
  EXPECT_EQ(lockdown->product_version(), "16.4");
  EXPECT_TRUE(lockdown->has_developer_mode_setting());
  EXPECT_TRUE(lockdown->developer_mode_status());
  EXPECT_EQ(lockdown->image_type(), "Developer");
  EXPECT_FALSE(lockdown->image_mounted("Developer"));

  mux_->update(kRawSerial, [](FakePhone& f) {
    f.developer_mode = false;
    f.image_mounted = true;
  });
  EXPECT_FALSE(lockdown->developer_mode_status());
  EXPECT_TRUE(lockdown->image_mounted("Developer"));
  lockdown->close();
  lockdown->close();  // idempotent
}

TEST_F(RealBackendTest, VersionDecidesDeveloperModeSettingAndImageType) {
  struct Case {
    const char* version;
    bool has_setting;
    const char* image_type;
  } cases[] = {
      {"15.7.9", false, "Developer"},   {"16.0", true, "Developer"},
      {"16.7.10", true, "Developer"},   {"17", true, "Personalized"},
      {"18.2.1", true, "Personalized"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f00112233" + std::to_string(10 + n++);
    mux_->add(paired(s, c.version));
    auto lockdown = services_->connect(s, false, std::nullopt);
    EXPECT_EQ(lockdown->has_developer_mode_setting(), c.has_setting) << c.version;
    EXPECT_EQ(lockdown->image_type(), c.image_type) << c.version;
  }
}

TEST_F(RealBackendTest, UnpairedPhoneGivesAConnectionThatIsNotPaired) {
  // No pair record at all, and a record the phone no longer trusts.
  FakePhone never = unpaired("f1e2d3c4b5a69788796a5b4c3d2e1f0011223301");
  FakePhone reset = paired("f1e2d3c4b5a69788796a5b4c3d2e1f0011223302");
  reset.trusted_host_id = "another computer";
  mux_->add(never);
  mux_->add(reset);
  for (const FakePhone& p : {never, reset}) {
    auto lockdown = services_->connect(p.serial, false, std::nullopt);
    EXPECT_FALSE(lockdown->paired()) << p.serial;
    auto values = lockdown->device_values();
    EXPECT_EQ(values["DeviceName"], "Test iPhone");
    EXPECT_EQ(values["ProductVersion"], "16.4");
    EXPECT_FALSE(values.contains("ActivationState"));
    EXPECT_EQ(condition_of_call([&] { lockdown->developer_mode_status(); }), Condition::not_paired);
    EXPECT_EQ(condition_of_call([&] { lockdown->image_mounted("Developer"); }),
              Condition::not_paired);
    EXPECT_EQ(mux_->phone(p.serial).pair_requests, 0) << "no pairing without being asked";
  }
}

TEST_F(RealBackendTest, PhoneThatHangsUpMidCallIsAnInputOutputFailure) {
  const std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223303";
  mux_->add(paired(s));
  for (const char* request : {"GetValue", "StartSession"}) {
    mux_->update(s, [&](FakePhone& f) { f.drop_on = request; });
    std::string text;
    EXPECT_EQ(condition_of_call([&] { services_->connect(s, false, std::nullopt); }, &text),
              Condition::os_io)
        << request << ": " << text;
  }
  mux_->update(s, [](FakePhone& f) { f.drop_on = "LookupImage"; });
  auto lockdown = services_->connect(s, false, std::nullopt);
  std::string text;
  EXPECT_EQ(condition_of_call([&] { lockdown->image_mounted("Developer"); }, &text),
            Condition::os_io)
      << text;

  // The same phone answers again once it behaves.
  mux_->update(s, [](FakePhone& f) { f.drop_on.clear(); });
  lockdown = services_->connect(s, false, std::nullopt);
  EXPECT_TRUE(lockdown->developer_mode_status());
  EXPECT_FALSE(lockdown->image_mounted("Developer"));
}

// The session's handshake blocks on the connection's socket, which is found inside
// libimobiledevice's lockdown client: should the library's layout ever differ, what is found
// is not the connection to the multiplexer, and the session must still start, its socket's
// flags as the library left them.
TEST_F(RealBackendTest, TheLockdownSessionFindsItsConnectionInsideTheLibrary) {
  FakePhone p = paired(kSerial);
  mux_->add(p);
  idevice_t device = nullptr;
  ASSERT_EQ(idevice_new_with_options(&device, kSerial, IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
  lockdownd_client_t client = nullptr;
  ASSERT_EQ(lockdownd_client_new(device, &client, "pexora-test"), LOCKDOWN_E_SUCCESS);

  const int fd = device::real::lockdown_socket(client);
  ASSERT_GE(fd, 0);
  sockaddr_un peer{};
  socklen_t size = sizeof(peer);
  ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size), 0);
  EXPECT_EQ(peer.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(peer.sun_path), (dir_ / "usbmuxd.sock").string());

  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(device::real::start_lockdown_session(client, p.trusted_host_id.c_str()),
            LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
  lockdownd_client_free(client);
  idevice_free(device);
}

}  // namespace
}  // namespace pexora::test
