// The legacy simulate-location service and the developer disk image auto-mount.
#include "real/real_fixture.hpp"

namespace pexora::test {
namespace {

using device::Condition;
using device::MountResult;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST_F(RealBackendTest, LegacyLocationSetAndClearReachThePhoneByteForByte) {
  const std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223350";
  FakePhone p = paired(s);
  p.image_mounted = true;
  mux_->add(p);
  auto lockdown = services_->connect(s, false, std::nullopt);
  lockdown->legacy_set(40.690008, -74.045843);
  lockdown->legacy_clear();
  lockdown->close();
  ASSERT_TRUE(mux_->wait_idle());

  auto commands = mux_->phone(s).location_commands;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0],
            bytes({0, 0, 0, 0, 0, 0, 0, 9}) + "40.690008" + bytes({0, 0, 0, 10}) + "-74.045843");
  EXPECT_EQ(commands[1], bytes({0, 0, 0, 1}));
}

TEST_F(RealBackendTest, LegacyLocationWithoutTheImageIsAServiceFailure) {
  const std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223351";
  mux_->add(paired(s));
  auto lockdown = services_->connect(s, false, std::nullopt);
  EXPECT_EQ(condition_of_call([&] { lockdown->legacy_set(1, 2); }), Condition::service_unavailable);
  EXPECT_TRUE(mux_->phone(s).location_commands.empty());
}

TEST_F(RealBackendTest, AutoMountUsesAlreadyMountedImagesAndNeedsTheTunnelFrom17) {
  struct Case {
    const char* version;
    bool mounted;
    std::optional<MountResult> result;
    std::optional<Condition> failure;
  } cases[] = {
      {"16.4", true, MountResult::already_mounted, std::nullopt},
      {"17.0", true, MountResult::already_mounted, std::nullopt},
      {"17.4", false, std::nullopt, Condition::tunnel_required},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f00112233" + std::to_string(60 + n++);
    FakePhone p = paired(s, c.version);
    p.image_mounted = c.mounted;
    mux_->add(p);
    auto lockdown = services_->connect(s, false, std::nullopt);
    if (c.result) {
      EXPECT_EQ(lockdown->auto_mount(), *c.result) << c.version;
    } else {
      EXPECT_EQ(condition_of_call([&] { lockdown->auto_mount(); }), c.failure) << c.version;
    }
  }
  EXPECT_EQ(fetches_, 0);
}

TEST_F(RealBackendTest, AutoMountFetchesTheImageOnceIntoTheCacheAndUploadsIt) {
  const std::string base = "https://images.example/repo/DeveloperDiskImages/16.4/";
  const std::string image(300000, 'D');
  const std::string signature(128, 'S');
  served_[base + "DeveloperDiskImage.dmg"] = image;
  served_[base + "DeveloperDiskImage.dmg.signature"] = signature;

  const std::string first = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223370";
  const std::string second = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223371";
  mux_->add(paired(first, "16.4.1"));
  mux_->add(paired(second, "16.4"));

  EXPECT_EQ(services_->connect(first, false, std::nullopt)->auto_mount(), MountResult::mounted);
  FakePhone p = mux_->phone(first);
  EXPECT_TRUE(p.image_mounted);
  EXPECT_TRUE(p.uploaded_image == image);
  EXPECT_EQ(p.uploaded_signature, signature);
  EXPECT_EQ(fetches_, 2);

  // The second phone of the same version is served from the cache.
  EXPECT_EQ(services_->connect(second, false, std::nullopt)->auto_mount(), MountResult::mounted);
  EXPECT_EQ(fetches_, 2);
  EXPECT_TRUE(mux_->phone(second).uploaded_image == image);
  auto cached = dir_ / "cache" / "16.4";
  EXPECT_EQ(std::filesystem::file_size(cached / "DeveloperDiskImage.dmg"), image.size());
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(cached)) ++entries;
  EXPECT_EQ(entries, 2) << "no partial download is left behind";
}

TEST_F(RealBackendTest, AutoMountWithoutNetworkHasNoImageAndLeavesNothingBehind) {
  const std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223372";
  mux_->add(paired(s, "15.7"));
  auto lockdown = services_->connect(s, false, std::nullopt);
  std::string text;
  EXPECT_EQ(condition_of_call([&] { lockdown->auto_mount(); }, &text), Condition::no_image);
  EXPECT_NE(text.find("no route to host"), std::string::npos) << text;
  EXPECT_FALSE(mux_->phone(s).image_mounted);
  auto cached = dir_ / "cache" / "15.7";
  EXPECT_TRUE(!std::filesystem::exists(cached) || std::filesystem::is_empty(cached));
}

TEST_F(RealBackendTest, AutoMountRefusedByThePhoneCarriesItsReason) {
  const std::string base = "https://images.example/repo/DeveloperDiskImages/16.2/";
  served_[base + "DeveloperDiskImage.dmg"] = std::string(1000, 'D');
  served_[base + "DeveloperDiskImage.dmg.signature"] = std::string(128, 'S');
  const std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223373";
  FakePhone p = paired(s, "16.2");
  p.developer_mode = false;
  mux_->add(p);
  std::string text;
  EXPECT_EQ(
      condition_of_call([&] { services_->connect(s, false, std::nullopt)->auto_mount(); }, &text),
      Condition::layer);
  EXPECT_NE(text.find("Developer mode is not enabled"), std::string::npos) << text;
}

TEST_F(RealBackendTest, PhoneLostDuringTheUploadIsAnInputOutputFailure) {
  const std::string base = "https://images.example/repo/DeveloperDiskImages/16.3/";
  served_[base + "DeveloperDiskImage.dmg"] = std::string(1000, 'D');
  served_[base + "DeveloperDiskImage.dmg.signature"] = std::string(128, 'S');
  const std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223374";
  FakePhone p = paired(s, "16.3");
  p.drop_on = "ReceiveBytes";
  mux_->add(p);
  EXPECT_EQ(condition_of_call([&] { services_->connect(s, false, std::nullopt)->auto_mount(); }),
            Condition::os_io);
  EXPECT_FALSE(mux_->phone(s).image_mounted);
}

}  // namespace
}  // namespace pexora::test
