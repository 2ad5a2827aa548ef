// The personalized developer disk image of iOS 17 and later against the fake phone: the image
// cache, the stored ticket, Apple's signing service (a stand-in) and the failures on the way.
#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "companion/device/real/disk_images.hpp"
#include "companion/device/real/personalized_image.hpp"
#include "companion/device/real/plist_json.hpp"
#include "real/real_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pexora::test {
namespace {

namespace fs = std::filesystem;
using device::Condition;
using device::MountResult;
using device::real::DiskImageCache;
using device::real::PersonalizedOptions;

const std::string kRepo =
    "https://images.example/repo/PersonalizedImages/Xcode_iOS_DDI_Personalized/";

// A small build manifest laid out like the published one (doronz88/DeveloperDiskImage,
// PersonalizedImages/Xcode_iOS_DDI_Personalized/BuildManifest.plist): an identity per board and
// chip; the image and trust cache entries name the files as Apple's build laid them out, not as
// the repository serves them ("Image.dmg", "Image.dmg.trustcache"); only the trust cache entry
// carries the rules that decide EPRO and ESEC, and the image entry carries "Name".
std::string build_manifest(const char* board, const char* chip) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>BuildIdentities</key><array>
<dict><key>ApBoardID</key><string>0x0E</string><key>ApChipID</key><string>0x8110</string>
<key>Manifest</key><dict/></dict>
<dict><key>ApBoardID</key><string>)") +
         board + "</string><key>ApChipID</key><string>" + chip + R"(</string>
<key>Manifest</key><dict>
<key>LoadableTrustCache</key><dict><key>Digest</key><data>dHJ1c3QtZGlnZXN0</data>
<key>Info</key><dict><key>Path</key><string>Firmware/022-16988-037.dmg.trustcache</string>
<key>RestoreRequestRules</key><array>
<dict><key>Actions</key><dict><key>EPRO</key><true/></dict>
<key>Conditions</key><dict><key>ApCurrentProductionMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
<dict><key>Actions</key><dict><key>ESEC</key><true/></dict>
<key>Conditions</key><dict><key>ApRawSecurityMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict>
</array></dict><key>Trusted</key><true/></dict>
<key>PersonalizedDMG</key><dict><key>Digest</key><data>ZG1nLWRpZ2VzdA==</data>
<key>Info</key><dict><key>Path</key><string>022-16988-037.dmg</string></dict>
<key>Name</key><string>DeveloperDiskImage</string><key>Trusted</key><true/></dict>
</dict></dict></array></dict></plist>)";
}

// Apple's signing service answers "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" and a plist with
// the ticket (the reply format that public restore tools parse).
std::string tss_success(const std::string& ticket) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "ApImg4Ticket", plist_new_data(ticket.data(), ticket.size()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  std::string out = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + std::string(xml, length);
  plist_to_xml_free(xml);
  plist_free(dict);
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

struct Post {
  std::string url, content_type, body;
};

class PersonalizedTest : public RealBackendTest {
 public:
  void SetUp() override {
    RealBackendTest::SetUp();
    served_[kRepo + "BuildManifest.plist"] = build_manifest("0x0C", "0x8120");
    served_[kRepo + "Image.dmg"] = image;
    served_[kRepo + "Image.dmg.trustcache"] = trust_cache;
  }

  PersonalizedOptions personalized() {
    PersonalizedOptions o;
    o.tss_url = "https://tss.example/TSS/controller?action=2";
    o.post = [this](const std::string& url, const std::string& type, const std::string& body) {
      posts.push_back({url, type, body});
      if (tss_failure) throw std::runtime_error(tss_failure);
      return tss_reply;
    };
    return o;
  }

  DiskImageCache cache() {
    return DiskImageCache(dir_ / "cache", "https://images.example/repo/",
                          [this](const std::string& url, const fs::path& to) {
                            ++fetches_;
                            fetch(url, to);
                          });
  }

  MountResult mount(const std::string& serial) {
    DiskImageCache images = cache();
    return device::real::mount_personalized_image(serial, images, personalized());
  }

  std::optional<Condition> failure(const std::string& serial, std::string* text) {
    return condition_of_call([&] { mount(serial); }, text);
  }

  FakePhone phone17(const std::string& serial) { return paired(serial, "17.4"); }

  std::string image = "abc";  // short, so its SHA-384 is the published test vector
  std::string trust_cache = std::string(24, '\x01') + std::string(22, '\x7f');
  std::string tss_reply = tss_success("IM4M-from-apple");
  const char* tss_failure = nullptr;
  std::vector<Post> posts;
};

TEST_F(PersonalizedTest, AnImageAlreadyMountedIsLeftAsItIs) {
  // LookupImage lists the image; or (as some versions do) lists nothing while CopyDevices does.
  for (bool listed : {true, false}) {
    std::string s = std::string("a17e0000000000000000000000000000000000") + (listed ? "01" : "02");
    FakePhone p = phone17(s);
    p.image_mounted = true;
    p.lookup_lists_image = listed;
    mux_->add(p);
    EXPECT_EQ(mount(s), MountResult::already_mounted) << listed;
    EXPECT_TRUE(mux_->phone(s).uploaded_image.empty());
  }
  EXPECT_EQ(fetches_, 0);
  EXPECT_TRUE(posts.empty());
}

TEST_F(PersonalizedTest, TicketTheIPhoneKeptIsReusedWithoutAskingApple) {
  const std::string s = "a17e000000000000000000000000000000000003";
  FakePhone p = phone17(s);
  p.stored_manifest = "IM4M-kept-by-phone";
  mux_->add(p);

  EXPECT_EQ(mount(s), MountResult::mounted);
  FakePhone after = mux_->phone(s);
  // SHA-384 of "abc", FIPS 180-2 appendix D.1.
  EXPECT_EQ(after.manifest_query_digest,
            from_hex("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
                     "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"));
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(after.nonce_queries, 0);
  EXPECT_EQ(after.uploaded_image, image);
  EXPECT_EQ(after.mounted_type, "Personalized");
  EXPECT_EQ(after.mounted_signature, "IM4M-kept-by-phone");
  EXPECT_EQ(after.mounted_trust_cache, trust_cache);
  EXPECT_EQ(fetches_, 3);
}

TEST_F(PersonalizedTest, WithoutAKeptTicketAppleSignsTheImageForThisIPhone) {
  const std::string s = "a17e000000000000000000000000000000000004";
  mux_->add(phone17(s));

  // The phone hangs up on the manifest query; the mount goes on over a new connection.
  EXPECT_EQ(mount(s), MountResult::mounted);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://tss.example/TSS/controller?action=2");
  EXPECT_EQ(posts[0].content_type, "text/xml; charset=\"utf-8\"");
  plist_t raw = nullptr;
  plist_from_memory(posts[0].body.data(), static_cast<uint32_t>(posts[0].body.size()), &raw);
  ASSERT_NE(raw, nullptr);
  std::unique_ptr<void, decltype(&plist_free)> request(raw, &plist_free);
  auto uint_of = [&](const char* key) {
    uint64_t v = 0;
    plist_get_uint_val(plist_dict_get_item(request.get(), key), &v);
    return v;
  };
  FakePhone p = mux_->phone(s);
  EXPECT_EQ(uint_of("ApECID"), p.ecid);
  EXPECT_EQ(uint_of("ApBoardID"), 0x0Cu);
  EXPECT_EQ(uint_of("ApChipID"), 0x8120u);
  char* nonce = nullptr;
  uint64_t nonce_size = 0;
  plist_get_data_val(plist_dict_get_item(request.get(), "ApNonce"), &nonce, &nonce_size);
  EXPECT_EQ(std::string(nonce, nonce_size), p.nonce);
  std::free(nonce);
  // The trust cache's rules reach the image entry too.
  for (const char* entry : {"LoadableTrustCache", "PersonalizedDMG"}) {
    plist_t e = plist_dict_get_item(request.get(), entry);
    ASSERT_NE(e, nullptr) << entry;
    EXPECT_EQ(device::real::dict_bool(e, "EPRO"), true) << entry;
    EXPECT_EQ(device::real::dict_bool(e, "ESEC"), true) << entry;
  }
  EXPECT_EQ(
      device::real::dict_string(plist_dict_get_item(request.get(), "PersonalizedDMG"), "Name"),
      "DeveloperDiskImage");

  EXPECT_EQ(p.nonce_queries, 1);
  EXPECT_EQ(p.mounted_signature, "IM4M-from-apple");
  EXPECT_EQ(p.mounted_trust_cache, trust_cache);

  // The next time the phone has it mounted.
  EXPECT_EQ(mount(s), MountResult::already_mounted);
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_EQ(fetches_, 3) << "the cache serves the second mount";
}

TEST_F(PersonalizedTest, FailuresMapOntoConditionsAndMountNothing) {
  struct Case {
    const char* name;
    std::function<void(FakePhone&, PersonalizedTest&)> setup;
    Condition condition;
    const char* text;
  } cases[] = {
      {"apple refuses",
       [](FakePhone&, PersonalizedTest& t) {
         // The reply Apple's service gives a request it will not sign (idevicerestore issue #615).
         t.tss_reply = "STATUS=94&MESSAGE=This device isn't eligible for the requested build.";
       },
       Condition::no_image, "This device isn't eligible for the requested build."},
      {"no network", [](FakePhone&, PersonalizedTest& t) { t.tss_failure = "no route to host"; },
       Condition::no_image, "no route to host"},
      {"unknown board", [](FakePhone& p, PersonalizedTest&) { p.board_id = 0x99; },
       Condition::no_image, "no build identity for this iPhone"},
      {"developer mode off", [](FakePhone& p, PersonalizedTest&) { p.developer_mode = false; },
       Condition::developer_mode_off, ""},
      {"locked", [](FakePhone& p, PersonalizedTest&) { p.mounter_locked = true; },
       Condition::password_required, "DeviceLocked"},
  };
  int n = 10;
  for (const Case& c : cases) {
    tss_reply = tss_success("IM4M-from-apple");
    tss_failure = nullptr;
    std::string s = "a17e0000000000000000000000000000000000" + std::to_string(n++);
    FakePhone p = phone17(s);
    c.setup(p, *this);
    mux_->add(p);
    std::string text;
    EXPECT_EQ(failure(s, &text), c.condition) << c.name << ": " << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(mux_->phone(s).image_mounted) << c.name;
  }
  // Whatever failed, the cache holds only whole files.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "cache" / "Personalized")) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos);
    ++entries;
  }
  EXPECT_EQ(entries, 3);
}

// The repository adds identities for new phones over time (a newer image, a newer manifest). A
// phone missing from the cached manifest gets the repository's current set, swapped in whole;
// when even that lacks it, or the repository cannot be reached, the refusal says so and names
// the phone's board and chip.
TEST_F(PersonalizedTest, APhoneMissingFromTheCachedImageGetsTheRepositorysNewerOne) {
  const std::string s = "a17e000000000000000000000000000000000040";
  FakePhone p = phone17(s);
  p.stored_manifest = "IM4M-kept-by-phone";
  mux_->add(p);
  served_[kRepo + "BuildManifest.plist"] = build_manifest("0x0D", "0x8120");

  std::string text;
  EXPECT_EQ(failure(s, &text), Condition::no_image);
  EXPECT_NE(text.find("Even the newest developer disk image has no build identity for this "
                      "iPhone (board 0xC, chip 0x8120)"),
            std::string::npos)
      << text;
  EXPECT_EQ(fetches_, 4) << "the first fill, then one look at the repository's manifest";

  served_.clear();  // offline
  EXPECT_EQ(failure(s, &text), Condition::no_image);
  EXPECT_NE(text.find("(board 0xC, chip 0x8120), and a newer one cannot be fetched"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("no route to host"), std::string::npos) << text;

  // The repository learns the phone, with a newer image.
  served_[kRepo + "BuildManifest.plist"] = build_manifest("0x0C", "0x8120");
  served_[kRepo + "Image.dmg"] = "newer developer disk image";
  served_[kRepo + "Image.dmg.trustcache"] = trust_cache;
  fetches_ = 0;
  EXPECT_EQ(mount(s), MountResult::mounted);
  EXPECT_EQ(mux_->phone(s).uploaded_image, "newer developer disk image");
  EXPECT_EQ(fetches_, 3);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Personalized", "Personalized.checked"}));
}

// Once a day, when an image is needed, the cache is compared with the repository: a newer set
// comes in, an unreachable repository leaves the cache serving as it is, and nothing is asked
// again within the day.
TEST_F(PersonalizedTest, TheCacheLooksForANewerImageAtMostOnceADay) {
  const fs::path folder = dir_ / "cache" / "Personalized";
  const fs::path stamp = dir_ / "cache" / "Personalized.checked";
  auto age_stamp = [&] {
    fs::last_write_time(stamp, fs::file_time_type::clock::now() - std::chrono::hours(25));
  };
  cache().obtain_personalized();
  EXPECT_EQ(fetches_, 3);
  cache().obtain_personalized();
  EXPECT_EQ(fetches_, 3) << "checked today";

  // Offline a day later: the phone still gets the cached image, and nothing is deleted.
  served_.clear();
  age_stamp();
  const std::string s = "a17e000000000000000000000000000000000041";
  FakePhone p = phone17(s);
  p.stored_manifest = "IM4M-kept-by-phone";
  mux_->add(p);
  EXPECT_EQ(mount(s), MountResult::mounted);
  EXPECT_EQ(mux_->phone(s).uploaded_image, image);
  EXPECT_EQ(fetches_, 4);
  auto files = cache().obtain_personalized();
  EXPECT_EQ(testing::read_file(files.image), image);
  EXPECT_TRUE(fs::exists(files.build_manifest));
  EXPECT_TRUE(fs::exists(files.trust_cache));
  EXPECT_EQ(fetches_, 4) << "one look a day, even when it failed";

  served_[kRepo + "BuildManifest.plist"] = build_manifest("0x0C", "0x8120");
  served_[kRepo + "Image.dmg"] = image;
  served_[kRepo + "Image.dmg.trustcache"] = trust_cache;
  age_stamp();
  cache().obtain_personalized();
  EXPECT_EQ(fetches_, 5) << "the same manifest: nothing more is fetched";

  served_[kRepo + "BuildManifest.plist"] = build_manifest("0x0E", "0x8130");
  served_[kRepo + "Image.dmg"] = "newer";
  age_stamp();
  files = cache().obtain_personalized();
  EXPECT_EQ(fetches_, 8);
  EXPECT_EQ(testing::read_file(files.image), "newer");

  // An engine stopped in the middle of a swap: the old set is taken back.
  fs::rename(folder, dir_ / "cache" / ".Personalized.old-7");
  fs::create_directories(dir_ / "cache" / ".Personalized.part-8");
  files = cache().obtain_personalized();
  EXPECT_EQ(fetches_, 8);
  EXPECT_EQ(testing::read_file(files.image), "newer");
  EXPECT_FALSE(fs::exists(dir_ / "cache" / ".Personalized.part-8"));
}

TEST_F(PersonalizedTest, PhoneUnpluggedDuringTheUploadIsAnInputOutputFailure) {
  served_[kRepo + "Image.dmg"] = std::string(8 * 1024 * 1024, 'D');
  const std::string s = "a17e000000000000000000000000000000000030";
  FakePhone p = phone17(s);
  p.stored_manifest = "IM4M-kept-by-phone";
  p.hang_up_after_bytes = 64 * 1024;
  mux_->add(p);
  std::string text;
  EXPECT_EQ(failure(s, &text), Condition::os_io) << text;
  EXPECT_FALSE(mux_->phone(s).image_mounted);
  EXPECT_EQ(fs::file_size(dir_ / "cache" / "Personalized" / "Image.dmg"), 8u * 1024 * 1024)
      << "the cached image stays whole";
}

TEST_F(PersonalizedTest, CacheFetchesTheThreeFilesOnceAndRefusesABadManifest) {
  DiskImageCache images = cache();
  auto files = images.obtain_personalized();
  EXPECT_EQ(files.image, dir_ / "cache" / "Personalized" / "Image.dmg");
  EXPECT_EQ(files.build_manifest, dir_ / "cache" / "Personalized" / "BuildManifest.plist");
  EXPECT_EQ(files.trust_cache, dir_ / "cache" / "Personalized" / "Image.dmg.trustcache");
  EXPECT_EQ(fs::file_size(files.image), image.size());
  EXPECT_EQ(fetches_, 3);
  images.obtain_personalized();
  EXPECT_EQ(fetches_, 3);

  struct Bad {
    const char* file;
    std::string content;
  } bad[] = {
      {"BuildManifest.plist", "<html>503 Service Unavailable</html>"},
      {"BuildManifest.plist",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion</key>"
       "<string>17.0</string></dict></plist>"},
      {"Image.dmg.trustcache", ""},
      {"Image.dmg", ""},
  };
  for (const Bad& b : bad) {
    fs::remove_all(dir_ / "cache");
    auto good = served_[kRepo + b.file];
    served_[kRepo + b.file] = b.content;
    std::string text;
    EXPECT_EQ(condition_of_call([&] { cache().obtain_personalized(); }, &text), Condition::no_image)
        << b.file;
    EXPECT_NE(text.find(b.file), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "Personalized" / b.file)) << b.file;
    for (const auto& e : fs::directory_iterator(dir_ / "cache" / "Personalized")) {
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos);
    }
    served_[kRepo + b.file] = good;
  }
}

}  // namespace
}  // namespace pexora::test
