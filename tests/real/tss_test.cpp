// Apple's signing service codec, checked against the formats that public captures show, so
// that the request we send and the reply we read cannot share one misunderstanding with the
// fake phone.
#include "companion/device/real/tss.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "companion/device/real/plist_json.hpp"
#include "companion/device/services.hpp"

namespace pexora::test {
namespace {

using device::Condition;
using device::ServiceError;
using device::real::build_tss_request;
using device::real::parse_tss_response;
using device::real::TssDevice;

using Plist = std::unique_ptr<void, decltype(&plist_free)>;

Plist parse(const std::string& text) {
  plist_t raw = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &raw);
  return Plist(raw, &plist_free);
}

std::string text_of(const ServiceError& e) {
  return e.what();
}

// A successful reply as the service sends it: form fields, the last one the plist with the
// ticket, "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>", the format that public TSS
// clients read (pymobiledevice3 restore/tss.py, go-ios ios/imagemounter/tss.go).
const char* success_reply =
    "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>ApImg4Ticket</key>\n\t<data>\n\tMIIBAA==\n\t</data>\n"
    "</dict>\n</plist>\n";

TEST(TssResponse, TheTicketIsTheDataOfApImg4Ticket) {
  EXPECT_EQ(parse_tss_response(success_reply), std::string("\x30\x82\x01\x00", 4));
}

TEST(TssResponse, RefusalsAndMalformedRepliesAreNoImageWithTheReason) {
  struct Case {
    std::string body;
    const char* reason;
  } cases[] = {
      // Verbatim from libimobiledevice/idevicerestore issue #615 ("TSS server returned: ...").
      {"STATUS=94&MESSAGE=This device isn't eligible for the requested build.",
       "This device isn't eligible for the requested build. (STATUS 94)"},
      {"STATUS=100&MESSAGE=", "no reason given (STATUS 100)"},
      {"", "answered oddly"},
      {"<html>Bad Gateway</html>", "answered oddly"},
      {"STATUS=abc&MESSAGE=SUCCESS", "answered oddly"},
      {"STATUS=0&MESSAGE=SUCCESS", "no ticket"},
      {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=not a plist", "no ticket"},
      {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml version=\"1.0\"?><plist version=\"1.0\">"
       "<dict><key>BBTicket</key><data>AA==</data></dict></plist>",
       "no ticket"},
      {std::string(success_reply) + std::string(device::real::max_tss_response, ' '), "oversized"},
  };
  for (const Case& c : cases) {
    try {
      parse_tss_response(c.body);
      ADD_FAILURE() << "accepted: " << c.body.substr(0, 80);
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.condition(), Condition::no_image);
      EXPECT_NE(text_of(e).find(c.reason), std::string::npos) << text_of(e);
    }
  }
}

// An identity with three components: one whose rules give EPRO and ESEC, one whose rules do
// not hold for a production, secure phone (or cannot be judged), and one that is not trusted.
const char* identity_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>ApBoardID</key><string>0x0C</string><key>ApChipID</key><string>0x8120</string>
<key>Manifest</key><dict>
 <key>LoadableTrustCache</key><dict>
  <key>Digest</key><data>AQID</data><key>Trusted</key><true/>
  <key>Info</key><dict><key>RestoreRequestRules</key><array>
   <dict><key>Actions</key><dict><key>EPRO</key><true/></dict>
    <key>Conditions</key><dict><key>ApRawProductionMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
   <dict><key>Actions</key><dict><key>ESEC</key><true/></dict>
    <key>Conditions</key><dict><key>ApRawSecurityMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
   <dict><key>Actions</key><dict><key>EPRO</key><false/></dict>
    <key>Conditions</key><dict><key>ApRawProductionMode</key><false/></dict></dict>
  </array></dict></dict>
 <key>PersonalizedDMG</key><dict>
  <key>Digest</key><data>BAUG</data><key>Trusted</key><true/>
  <key>Info</key><dict><key>RestoreRequestRules</key><array>
   <dict><key>Actions</key><dict><key>ESEC</key><true/></dict>
    <key>Conditions</key><dict><key>ApSomethingNew</key><true/></dict></dict>
   <dict><key>Actions</key><dict><key>EPRO</key><integer>255</integer></dict>
    <key>Conditions</key><dict><key>ApRequiresImage4</key><true/></dict></dict>
  </array></dict></dict>
 <key>OS</key><dict><key>Digest</key><data>BwgJ</data><key>Trusted</key><false/></dict>
</dict></dict></plist>)";

bool bool_of(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) {
    ADD_FAILURE() << key << " is not a boolean";
    return false;
  }
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

uint64_t uint_of(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  EXPECT_TRUE(node && plist_get_node_type(node) == PLIST_UINT) << key;
  uint64_t v = 0;
  if (node) plist_get_uint_val(node, &v);
  return v;
}

std::string data_of(plist_t dict, const char* key) {
  return device::real::dict_data(dict, key).value_or("<none>");
}

// The request follows the shape of the requests posted publicly (idevicerestore issue #491
// shows one: "@BBTicket", "@HostPlatformInfo", "@VersionInfo", "@UUID", integer board, chip
// and ECID, the nonce as data, production and security mode, security domain 1, and each
// trusted component as {Digest, Trusted, EPRO, ESEC}), with the "Ap" prefix of the
// application processor.
TEST(TssRequest, CarriesThePhoneAndTheTrustedComponentsWithTheirRules) {
  Plist identity = parse(identity_xml);
  Plist ids = parse(R"(<?xml version="1.0"?><plist version="1.0"><dict>
    <key>BoardId</key><integer>12</integer><key>ChipID</key><integer>33056</integer>
    <key>SecurityDomain</key><integer>1</integer><key>Ap,SikaFuse</key><integer>0</integer>
    <key>NotForTss</key><integer>7</integer></dict></plist>)");
  ASSERT_TRUE(identity && ids);
  TssDevice phone{0xF0E1D2C3B4A59687ull, std::string(32, '\x11'), ids.get()};

  Plist request =
      parse(build_tss_request(identity.get(), phone, "6A1B0F4E-3C2D-4E5F-8A9B-0C1D2E3F4A5B"));
  ASSERT_TRUE(request);
  plist_t r = request.get();
  EXPECT_TRUE(bool_of(r, "@ApImg4Ticket"));
  EXPECT_TRUE(bool_of(r, "@BBTicket"));
  EXPECT_NE(plist_dict_get_item(r, "@HostPlatformInfo"), nullptr);
  EXPECT_NE(plist_dict_get_item(r, "@VersionInfo"), nullptr);
  EXPECT_NE(plist_dict_get_item(r, "@UUID"), nullptr);
  EXPECT_EQ(uint_of(r, "ApBoardID"), 12u);
  EXPECT_EQ(uint_of(r, "ApChipID"), 0x8120u);
  EXPECT_EQ(uint_of(r, "ApECID"), 0xF0E1D2C3B4A59687ull) << "ECIDs above 2^63 survive";
  EXPECT_EQ(data_of(r, "ApNonce"), std::string(32, '\x11'));
  EXPECT_EQ(data_of(r, "SepNonce"), std::string(20, '\0'));
  EXPECT_TRUE(bool_of(r, "ApProductionMode"));
  EXPECT_TRUE(bool_of(r, "ApSecurityMode"));
  EXPECT_EQ(uint_of(r, "ApSecurityDomain"), 1u);
  EXPECT_FALSE(bool_of(r, "UID_MODE"));
  EXPECT_EQ(uint_of(r, "Ap,SikaFuse"), 0u);
  EXPECT_EQ(plist_dict_get_item(r, "NotForTss"), nullptr);

  plist_t trust = plist_dict_get_item(r, "LoadableTrustCache");
  ASSERT_NE(trust, nullptr);
  EXPECT_EQ(data_of(trust, "Digest"), "\x01\x02\x03");
  EXPECT_TRUE(bool_of(trust, "Trusted"));
  EXPECT_TRUE(bool_of(trust, "EPRO")) << "the rule for a non-production phone does not hold";
  EXPECT_TRUE(bool_of(trust, "ESEC"));
  EXPECT_EQ(plist_dict_get_item(trust, "Info"), nullptr);

  plist_t dmg = plist_dict_get_item(r, "PersonalizedDMG");
  ASSERT_NE(dmg, nullptr);
  EXPECT_EQ(data_of(dmg, "Digest"), "\x04\x05\x06");
  EXPECT_EQ(plist_dict_get_item(dmg, "ESEC"), nullptr) << "a condition we cannot judge";
  EXPECT_EQ(plist_dict_get_item(dmg, "EPRO"), nullptr) << "a non-boolean action";

  EXPECT_EQ(plist_dict_get_item(r, "OS"), nullptr) << "untrusted components are not signed";
}

TEST(TssRequest, AnIdentityWithoutManifestOrAPhoneWithoutBoardIsRefused) {
  Plist identity = parse(identity_xml);
  Plist empty = parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  Plist ids = parse(R"(<?xml version="1.0"?><plist version="1.0"><dict>
    <key>BoardId</key><integer>12</integer><key>ChipID</key><integer>33056</integer></dict></plist>)");
  for (auto [id, phone_ids] :
       {std::pair{empty.get(), ids.get()}, std::pair{identity.get(), empty.get()}}) {
    TssDevice phone{1, "n", phone_ids};
    try {
      build_tss_request(id, phone, "U");
      ADD_FAILURE() << "accepted";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.condition(), Condition::no_image) << e.what();
    }
  }
}

}  // namespace
}  // namespace pexora::test
