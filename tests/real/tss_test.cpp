// Apple's signing service codec, checked against the formats that public captures show, so
// that the request we send and the reply we read cannot share one misunderstanding with the
// fake phone.
#include "companion/device/real/tss.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <set>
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
      {std::string(success_reply) + std::string(device::real::kMaxTssResponse, ' '), "oversized"},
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

// One build identity of the published personalized image's manifest, key for key but for the
// identity's own "Info" and the baseband key hashes: doronz88/DeveloperDiskImage,
// PersonalizedImages/Xcode_iOS_DDI_Personalized/BuildManifest.plist (commit a7ac6add, the
// identity for board 0x0C, chip 0x8010). Only the LoadableTrustCache entry carries
// RestoreRequestRules; the PersonalizedDMG entry carries "Name". An untrusted "OS" entry is
// added to show that only trusted ones are signed.
const char* real_identity_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>ApBoardID</key><string>0x0C</string><key>ApChipID</key><string>0x8010</string>
<key>ApSecurityDomain</key><string>0x01</string>
<key>Manifest</key><dict>
 <key>LoadableTrustCache</key><dict>
  <key>Digest</key><data>PteVsAyu/CmSrr0OOXpF+8L0Vrf/iEX6BWtE0O55cuwQjBuqMPyC5xvH2JP2dFfo</data>
  <key>Info</key><dict>
   <key>Img4PayloadType</key><string>ltrs</string><key>IsFTAB</key><false/>
   <key>IsLoadedByiBoot</key><false/>
   <key>Path</key><string>Firmware/022-16988-037.dmg.trustcache</string>
   <key>Personalize</key><true/>
   <key>RestoreRequestRules</key><array>
    <dict><key>Actions</key><dict><key>EPRO</key><false/></dict>
     <key>Conditions</key><dict><key>ApCurrentProductionMode</key><false/><key>ApRequiresImage4</key><true/></dict></dict>
    <dict><key>Actions</key><dict><key>EPRO</key><true/></dict>
     <key>Conditions</key><dict><key>ApCurrentProductionMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
    <dict><key>Actions</key><dict><key>EPRO</key><false/></dict>
     <key>Conditions</key><dict><key>ApCurrentProductionMode</key><true/><key>ApDemotionPolicyOverride</key><string>Demote</string><key>ApInRomDFU</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
    <dict><key>Actions</key><dict><key>ESEC</key><false/></dict>
     <key>Conditions</key><dict><key>ApRawSecurityMode</key><false/><key>ApRequiresImage4</key><true/></dict></dict>
    <dict><key>Actions</key><dict><key>ESEC</key><true/></dict>
     <key>Conditions</key><dict><key>ApRawSecurityMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
   </array></dict>
  <key>Trusted</key><true/></dict>
 <key>PersonalizedDMG</key><dict>
  <key>Digest</key><data>DRF71MH9xn8qSfVIGhD+YD+D5GhAYT2ivrF0oW7bpBK5DpIzmJTHbwdxvwvvOOJw</data>
  <key>Info</key><dict>
   <key>HashMethod</key><string>sha2-384</string><key>IsFTAB</key><false/>
   <key>IsLoadedByiBoot</key><false/><key>Path</key><string>022-16988-037.dmg</string>
   <key>Personalize</key><true/></dict>
  <key>Name</key><string>DeveloperDiskImage</string>
  <key>Trusted</key><true/></dict>
 <key>OS</key><dict><key>Digest</key><data>BwgJ</data><key>Info</key><dict/><key>Trusted</key><false/></dict>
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

std::set<std::string> keys_of(plist_t dict) {
  std::set<std::string> keys;
  device::real::for_each_dict_item(dict,
                                   [&](const std::string& key, plist_t) { keys.insert(key); });
  return keys;
}

Plist phone_identifiers() {
  return parse(R"(<?xml version="1.0"?><plist version="1.0"><dict>
    <key>BoardId</key><integer>12</integer><key>ChipID</key><integer>32784</integer>
    <key>SecurityDomain</key><integer>1</integer><key>Ap,SikaFuse</key><integer>0</integer>
    <key>NotForTss</key><integer>7</integer></dict></plist>)");
}

// The request holds the same keys as the one pymobiledevice3 (services/mobile_image_mounter.py,
// request_personalization_manifest) and go-ios (ios/imagemounter/tss.go, getSignature) send:
// "@ApImg4Ticket", "@BBTicket", "@HostPlatformInfo", "@VersionInfo", "@UUID", integer board,
// chip and ECID, the nonce as data, production and security mode, security domain 1, a zero
// SepNonce, UID_MODE false and the phone's "Ap,*" identifiers; each trusted component as its
// manifest entry without "Info", with EPRO and ESEC from the trust cache's rules.
TEST(TssRequest, SignsEveryTrustedComponentOfTheRealManifestWithTheTrustCacheRules) {
  Plist identity = parse(real_identity_xml);
  Plist ids = phone_identifiers();
  ASSERT_TRUE(identity && ids);
  TssDevice phone{0xF0E1D2C3B4A59687ull, std::string(32, '\x11'), ids.get()};

  Plist request =
      parse(build_tss_request(identity.get(), phone, "6A1B0F4E-3C2D-4E5F-8A9B-0C1D2E3F4A5B"));
  ASSERT_TRUE(request);
  plist_t r = request.get();
  EXPECT_EQ(keys_of(r), (std::set<std::string>{
                            "@ApImg4Ticket", "@BBTicket", "@HostPlatformInfo", "@VersionInfo",
                            "@UUID", "ApBoardID", "ApChipID", "ApECID", "ApNonce",
                            "ApProductionMode", "ApSecurityDomain", "ApSecurityMode", "SepNonce",
                            "UID_MODE", "Ap,SikaFuse", "LoadableTrustCache", "PersonalizedDMG"}))
      << "untrusted components and identifiers without \"Ap,\" are not sent";
  EXPECT_TRUE(bool_of(r, "@ApImg4Ticket"));
  EXPECT_TRUE(bool_of(r, "@BBTicket"));
  EXPECT_EQ(device::real::dict_string(r, "@UUID"), "6A1B0F4E-3C2D-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(uint_of(r, "ApBoardID"), 12u);
  EXPECT_EQ(uint_of(r, "ApChipID"), 0x8010u);
  EXPECT_EQ(uint_of(r, "ApECID"), 0xF0E1D2C3B4A59687ull) << "ECIDs above 2^63 survive";
  EXPECT_EQ(data_of(r, "ApNonce"), std::string(32, '\x11'));
  EXPECT_EQ(data_of(r, "SepNonce"), std::string(20, '\0'));
  EXPECT_TRUE(bool_of(r, "ApProductionMode"));
  EXPECT_TRUE(bool_of(r, "ApSecurityMode"));
  EXPECT_EQ(uint_of(r, "ApSecurityDomain"), 1u);
  EXPECT_FALSE(bool_of(r, "UID_MODE"));
  EXPECT_EQ(uint_of(r, "Ap,SikaFuse"), 0u);

  plist_t trust = plist_dict_get_item(r, "LoadableTrustCache");
  EXPECT_EQ(keys_of(trust), (std::set<std::string>{"Digest", "Trusted", "EPRO", "ESEC"}));
  EXPECT_EQ(data_of(trust, "Digest").size(), 48u);
  EXPECT_TRUE(bool_of(trust, "Trusted"));
  EXPECT_TRUE(bool_of(trust, "EPRO")) << "the demotion rule does not hold";
  EXPECT_TRUE(bool_of(trust, "ESEC"));

  // The service refuses a fresh phone (status 94) without these on the image itself.
  plist_t dmg = plist_dict_get_item(r, "PersonalizedDMG");
  EXPECT_EQ(keys_of(dmg), (std::set<std::string>{"Digest", "Name", "Trusted", "EPRO", "ESEC"}));
  EXPECT_EQ(data_of(dmg, "Digest").substr(0, 3), "\x0d\x11\x7b");
  EXPECT_EQ(device::real::dict_string(dmg, "Name"), "DeveloperDiskImage");
  EXPECT_TRUE(bool_of(dmg, "EPRO"));
  EXPECT_TRUE(bool_of(dmg, "ESEC"));
}

// How rules are judged, as both libraries judge them (pymobiledevice3 restore/tss.py
// apply_restore_request_rules, go-ios ios/imagemounter/personalized_image.go
// applyRestoreRequestRules): only the production, security and Image4 conditions are known,
// each true for our phone; any other condition fails its rule; the integer 255 leaves a key as
// it is; an entry's own rules are not used. A trusted entry without "Info" is not signed, and
// one without "Digest" gets an empty one.
TEST(TssRequest, RulesHoldOnlyForConditionsTheLibrariesJudge) {
  Plist identity = parse(R"(<?xml version="1.0"?><plist version="1.0"><dict>
<key>Manifest</key><dict>
 <key>LoadableTrustCache</key><dict><key>Digest</key><data>AQID</data><key>Trusted</key><true/>
  <key>Kept</key><false/>
  <key>Info</key><dict><key>RestoreRequestRules</key><array>
   <dict><key>Actions</key><dict><key>CurrentSecurity</key><true/></dict>
    <key>Conditions</key><dict><key>ApCurrentSecurityMode</key><true/></dict></dict>
   <dict><key>Actions</key><dict><key>NotInDfu</key><true/></dict>
    <key>Conditions</key><dict><key>ApInRomDFU</key><false/></dict></dict>
   <dict><key>Actions</key><dict><key>Unknown</key><true/></dict>
    <key>Conditions</key><dict><key>ApSomethingNew</key><true/></dict></dict>
   <dict><key>Actions</key><dict><key>Development</key><true/></dict>
    <key>Conditions</key><dict><key>ApRawProductionMode</key><false/></dict></dict>
   <dict><key>Actions</key><dict><key>Kept</key><integer>255</integer><key>Set</key><integer>3</integer></dict>
    <key>Conditions</key><dict><key>ApRawProductionMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
  </array></dict></dict>
 <key>PersonalizedDMG</key><dict><key>Trusted</key><true/>
  <key>Info</key><dict><key>RestoreRequestRules</key><array>
   <dict><key>Actions</key><dict><key>Own</key><true/></dict>
    <key>Conditions</key><dict><key>ApRequiresImage4</key><true/></dict></dict>
  </array></dict></dict>
 <key>NoInfo</key><dict><key>Digest</key><data>BAUG</data><key>Trusted</key><true/></dict>
</dict></dict></plist>)");
  Plist ids = phone_identifiers();
  ASSERT_TRUE(identity && ids);
  TssDevice phone{1, "n", ids.get()};
  Plist request = parse(build_tss_request(identity.get(), phone, "U"));
  ASSERT_TRUE(request);

  plist_t trust = plist_dict_get_item(request.get(), "LoadableTrustCache");
  EXPECT_EQ(keys_of(trust), (std::set<std::string>{"Digest", "Trusted", "Kept", "Set"}));
  EXPECT_FALSE(bool_of(trust, "Kept"));
  EXPECT_EQ(uint_of(trust, "Set"), 3u);
  plist_t dmg = plist_dict_get_item(request.get(), "PersonalizedDMG");
  EXPECT_EQ(keys_of(dmg), (std::set<std::string>{"Digest", "Trusted", "Set"}));
  EXPECT_EQ(data_of(dmg, "Digest"), "");
  EXPECT_EQ(plist_dict_get_item(request.get(), "NoInfo"), nullptr);
}

TEST(TssRequest, AnIdentityWithoutManifestOrAPhoneWithoutBoardIsRefused) {
  Plist identity = parse(real_identity_xml);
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
