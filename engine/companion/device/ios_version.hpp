// The phone's iOS version and the rules that depend on it, for the device module and both
// backends. Versions are dotted release numbers compared component by component from the left,
// missing trailing components counting as zero ("17" equals "17.0").
#pragma once

#include <array>
#include <compare>
#include <string>
#include <string_view>

namespace pexora::device {

struct IosVersion {
  // Major, minor and patch; a fourth component and beyond are read past and ignored.
  using Parts = std::array<long, 3>;
  Parts parts{};
  // The whole text is dotted release numbers ("17", "17.4.1"); "", "abc", "17.x", "17..1" and
  // "16.4 (20E247)" are not, though the last reads as 16.4.
  bool well_formed = false;

  friend bool operator==(const IosVersion& a, const IosVersion& b) { return a.parts == b.parts; }
  friend auto operator<=>(const IosVersion& a, const IosVersion& b) { return a.parts <=> b.parts; }
};

// Each component is capped at this, so that any run of digits stays a number.
inline constexpr long kIosVersionPartCap = 1'000'000;

// Reads the leading dotted numbers of `text` ("16.4 (20E247)" is 16.4). Never fails: text that
// does not begin with a number reads as 0.
IosVersion parse_ios_version(std::string_view text) noexcept;

// From iOS 17 on, the developer services (the location-simulation channel, mounting the disk
// image) sit behind a developer tunnel, and the legacy simulate-location service is gone: a
// location lasts only while the engine holds its connection open.
bool needs_developer_tunnel(const IosVersion& v) noexcept;
// The first version whose developer tunnel the engine opens: from 17.0 to 17.3 the tunnel needs
// administrator rights. Both backends refuse the versions before it with the same words.
inline constexpr const char* kDeveloperTunnelMinVersion = "17.4";
bool can_open_developer_tunnel(const IosVersion& v) noexcept;
// What a phone of `version`, below kDeveloperTunnelMinVersion, is told.
std::string developer_tunnel_refusal(const std::string& version);
// From iOS 17 on, the developer disk image is the personalized one ("Personalized"), before it
// the image published for the version ("Developer").
bool uses_personalized_image(const IosVersion& v) noexcept;
// From iOS 16 on, the phone has a Developer Mode setting that must be on.
bool has_developer_mode_setting(const IosVersion& v) noexcept;
// "16.4.1" → "16.4": the version a developer disk image is published for.
std::string disk_image_version(const IosVersion& v);

}  // namespace pexora::device
