// The one reader of the phone's iOS version and the rules that hang on it.
#include "companion/device/ios_version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pexora::device {
namespace {

// Each row gives one text and the expected answer of every rule, so a malformed text is also
// checked for what the rules make of it.
TEST(IosVersion, ReadsAnyTextAndAnswersEachRule) {
  struct Case {
    std::string text;
    IosVersion::Parts parts;
    // False when stray text or an empty component follows, as in "17.x" or "17..1", though the
    // leading 17 is still read. Surplus components do not count against it: "17.4.1.2.3" is well
    // formed and keeps 17, 4, 1.
    bool well_formed;
    // In these rows it turns true at major version 17, and mode_switch at 16.
    bool tunnel;       // needs_developer_tunnel and uses_personalized_image
    bool mode_switch;  // has_developer_mode_setting
    // Major and minor without the patch: "16.7.10" gives "16.7", while "17.10" keeps its two-digit
    // minor.
    const char* image;
  } cases[] = {
      {"", {0, 0, 0}, false, false, false, "0.0"},
      {"abc", {0, 0, 0}, false, false, false, "0.0"},
      {".5", {0, 0, 0}, false, false, false, "0.0"},
      {"9.3", {9, 3, 0}, true, false, false, "9.3"},
      {"15", {15, 0, 0}, true, false, false, "15.0"},
      {"16", {16, 0, 0}, true, false, true, "16.0"},
      {"16.4.1", {16, 4, 1}, true, false, true, "16.4"},
      {"16.7.10", {16, 7, 10}, true, false, true, "16.7"},
      {"16.4 (20E247)", {16, 4, 0}, false, false, true, "16.4"},
      {"16.7.2", {16, 7, 2}, true, false, true, "16.7"},
      {"17", {17, 0, 0}, true, true, true, "17.0"},
      {"17.", {17, 0, 0}, false, true, true, "17.0"},
      {"17.x", {17, 0, 0}, false, true, true, "17.0"},
      {"17..1", {17, 0, 0}, false, true, true, "17.0"},
      {"17.4.1", {17, 4, 1}, true, true, true, "17.4"},
      {"17.10", {17, 10, 0}, true, true, true, "17.10"},
      {"17.4.1.2.3", {17, 4, 1}, true, true, true, "17.4"},
      {"99999999999999999999999.1", {kIosVersionPartCap, 1, 0}, true, true, true, "1000000.1"},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty text visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    const IosVersion v = parse_ios_version(c.text);
    EXPECT_EQ(v.parts, c.parts);
    EXPECT_EQ(v.well_formed, c.well_formed);
    EXPECT_EQ(needs_developer_tunnel(v), c.tunnel);
    EXPECT_EQ(uses_personalized_image(v), c.tunnel);
    EXPECT_EQ(has_developer_mode_setting(v), c.mode_switch);
    EXPECT_EQ(disk_image_version(v), c.image);
  }
}

TEST(IosVersion, ComparesByComponentWithMissingPartsZero) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of a compared with b. Components compare as numbers, so 17.4 comes before 17.10,
    // where comparing text would put it after.
    int order;
  } cases[] = {
      {"17", "17.0", 0},     {"17.0.0", "17", 0},          {"16.7.10", "17", -1},
      {"17.4", "17.10", -1}, {"18", "17.99", 1},           {"9.3", "16", -1},
      {"", "0", 0},          {"16.4 (20E247)", "16.4", 0}, {"17.3.1", "17.4", -1},
  };
  for (const Case& c : cases) {
    const auto order = parse_ios_version(c.a) <=> parse_ios_version(c.b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace pexora::device
