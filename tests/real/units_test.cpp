// The pure parts of the real backend: error mapping, the legacy location wire format, and where
// and how developer disk images are fetched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "companion/device/real/disk_images.hpp"
#include "companion/device/real/errors.hpp"
#include "companion/device/real/handles.hpp"
#include "companion/device/real/legacy_location.hpp"
#include "companion/device/real/phone_services.hpp"
#include "companion/device/real/plist_json.hpp"
#include "companion/device/real/usbmux_listen.hpp"
#include "companion/device/services.hpp"

namespace pexora::device::real {
namespace {

// A phone module that cannot be used fails the call that needed it, with the reason, and the
// next call tries again; the listing does not need the module.
TEST(PhoneModule, AModuleThatCannotBeLoadedIsNamedWithItsReason) {
  // The first path does not exist. The second names an ordinary shared library, so it has to be
  // turned down for what it is and not for being absent.
  const struct {
    std::filesystem::path module;
    std::string reason;
  } cases[] = {
      {"/nonexistent/pexora-engine-phone.so", "No such file or directory"},
      {"/usr/lib/x86_64-linux-gnu/libplist-2.0.so.3", "is not the phone module"},
  };
  for (const auto& c : cases) {
    // Creating the services stands outside the try block: a bad module path must not throw here,
    // only from the calls that need the module.
    auto services = make_phone_services(c.module);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        services->connect("f1e2d3c4b5a69788796a5b4c3d2e1f0011220001", false, std::nullopt);
        ADD_FAILURE() << c.module << " loaded";
      } catch (const ServiceError& e) {
        EXPECT_EQ(e.condition(), Condition::layer);
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with("The phone support module could not be loaded: ")) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      }
    }
    // Opening a tunnel needs the module as well, so it fails with a ServiceError after the two
    // failed connects.
    EXPECT_THROW(services->tunnel("f1e2d3c4b5a69788796a5b4c3d2e1f0011220001"), ServiceError);
  }
}

// condition_of is overloaded on each library's error enum, so the same kind of failure can map
// differently by layer: an SSL error means not_paired from lockdownd and idevice, but layer from
// the service client. The tables pin these choices one code at a time.
TEST(RealErrorMapping, LibraryCodesMapOntoConditions) {
  // Codes about a locked phone ask for the password, and those about an unusable host id or pair
  // record mean not_paired. The last three rows have no condition of their own and end up as
  // layer.
  struct LockdownCase {
    lockdownd_error_t code;
    Condition condition;
  } lockdown[] = {
      {LOCKDOWN_E_PASSWORD_PROTECTED, Condition::password_required},
      {LOCKDOWN_E_ESCROW_LOCKED, Condition::password_required},
      {LOCKDOWN_E_USER_DENIED_PAIRING, Condition::trust_denied},
      {LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, Condition::pairing_pending},
      {LOCKDOWN_E_INVALID_HOST_ID, Condition::not_paired},
      {LOCKDOWN_E_MISSING_HOST_ID, Condition::not_paired},
      {LOCKDOWN_E_MISSING_PAIR_RECORD, Condition::not_paired},
      {LOCKDOWN_E_INVALID_PAIR_RECORD, Condition::not_paired},
      {LOCKDOWN_E_SSL_ERROR, Condition::not_paired},
      {LOCKDOWN_E_MUX_ERROR, Condition::os_io},
      {LOCKDOWN_E_RECEIVE_TIMEOUT, Condition::os_io},
      {LOCKDOWN_E_INVALID_SERVICE, Condition::service_unavailable},
      {LOCKDOWN_E_MISSING_SERVICE, Condition::service_unavailable},
      {LOCKDOWN_E_SERVICE_PROHIBITED, Condition::service_unavailable},
      {LOCKDOWN_E_SERVICE_LIMIT, Condition::service_unavailable},
      {LOCKDOWN_E_GET_PROHIBITED, Condition::layer},
      {LOCKDOWN_E_PAIRING_FAILED, Condition::layer},
      {LOCKDOWN_E_UNKNOWN_ERROR, Condition::layer},
  };
  for (const auto& c : lockdown) {
    EXPECT_EQ(condition_of(c.code), c.condition) << lockdownd_strerror(c.code);
  }

  // An unknown error counts as os_io here, whereas lockdownd's unknown error above is layer.
  struct DeviceCase {
    idevice_error_t code;
    Condition condition;
  } device[] = {
      {IDEVICE_E_NO_DEVICE, Condition::no_device},   {IDEVICE_E_UNKNOWN_ERROR, Condition::os_io},
      {IDEVICE_E_NOT_ENOUGH_DATA, Condition::os_io}, {IDEVICE_E_TIMEOUT, Condition::os_io},
      {IDEVICE_E_SSL_ERROR, Condition::not_paired},  {IDEVICE_E_INVALID_ARG, Condition::layer},
  };
  for (const auto& c : device) EXPECT_EQ(condition_of(c.code), c.condition) << c.code;

  struct ServiceCase {
    service_error_t code;
    Condition condition;
  } service[] = {
      {SERVICE_E_MUX_ERROR, Condition::os_io},
      {SERVICE_E_TIMEOUT, Condition::os_io},
      {SERVICE_E_NOT_ENOUGH_DATA, Condition::os_io},
      {SERVICE_E_START_SERVICE_ERROR, Condition::service_unavailable},
      {SERVICE_E_SSL_ERROR, Condition::layer},
  };
  for (const auto& c : service) EXPECT_EQ(condition_of(c.code), c.condition) << c.code;

  EXPECT_EQ(condition_of(MOBILE_IMAGE_MOUNTER_E_DEVICE_LOCKED), Condition::password_required);
  EXPECT_EQ(condition_of(MOBILE_IMAGE_MOUNTER_E_CONN_FAILED), Condition::os_io);
  EXPECT_EQ(condition_of(MOBILE_IMAGE_MOUNTER_E_COMMAND_FAILED), Condition::layer);
  // usbmuxd_condition takes a negated errno value, not a library enum, hence the minus signs.
  EXPECT_EQ(usbmuxd_condition(-ENOENT), Condition::os_io);
  EXPECT_EQ(usbmuxd_condition(-ECONNREFUSED), Condition::os_io);
}

TEST(RealErrorMapping, FailureTextNamesTheStepAndTheCode) {
  try {
    check(LOCKDOWN_E_PASSWORD_PROTECTED, "Pairing with the iPhone");
    // FAIL() returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL() << "no exception";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.condition(), Condition::password_required);
    // rfind with position 0 can match only at the start, so this demands that the text begins with
    // the step given to check. The next line looks for the numeric value of the lockdownd code,
    // -17, in parentheses.
    EXPECT_EQ(std::string(e.what()).rfind("Pairing with the iPhone: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("(-17)"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(check(LOCKDOWN_E_SUCCESS, "anything"));
}

TEST(RealLegacyLocation, CoordinatesAreShortestDecimalText) {
  std::map<double, std::string> cases = {
      {40.690008, "40.690008"}, {-74.045843, "-74.045843"}, {0.0, "0"},          {90.0, "90"},
      {-180.0, "-180"},         {0.00001, "0.00001"},       {1e-7, "0.0000001"}, {51.5, "51.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(coordinate_text(value), text) << value;
}

TEST(RealLegacyLocation, CommandsAreBigEndianFrames) {
  EXPECT_EQ(encode_clear_location(), std::string("\0\0\0\1", 4));
  // A zero word selects "set", then come length 3 with "1.5" and length 2 with "-2", 17 bytes in
  // all. The literal is split after \3 because the octal escape would otherwise take in the digit
  // 1 that follows.
  EXPECT_EQ(encode_set_location(1.5, -2), std::string("\0\0\0\0\0\0\0\3"
                                                      "1.5"
                                                      "\0\0\0\2"
                                                      "-2",
                                                      4 + 4 + 3 + 4 + 2));
}

// The phone's values become JSON by recursion, one level per level of the plist.
TEST(RealPlistJson, ConvertsUpToItsDepthLimitAndRefusesDeeper) {
  // Builds a chain of containers in which the root counts as level one: nested(1) is a lone array,
  // nested(3) an array holding a dict holding an array. Alternating the two kinds makes the depth
  // limit count through both.
  auto nested = [](int levels) {
    plist_t root = plist_new_array();
    plist_t inner = root;
    for (int i = 1; i < levels; ++i) {
      plist_t next = i % 2 ? plist_new_dict() : plist_new_array();
      if (plist_get_node_type(inner) == PLIST_DICT) {
        plist_dict_set_item(inner, "k", next);
      } else {
        plist_array_append_item(inner, next);
      }
      // Each container belongs to its parent once inserted, so inner is only a borrowed pointer
      // and freeing the root frees the whole chain.
      inner = next;
    }
    return PlistPtr(root);
  };
  // The limit itself is still allowed: kPlistJsonMaxDepth levels convert, and one more throws.
  EXPECT_NO_THROW(plist_to_json(nested(kPlistJsonMaxDepth).get()));
  try {
    plist_to_json(nested(kPlistJsonMaxDepth + 1).get());
    FAIL() << "a plist deeper than the limit was converted";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.condition(), Condition::layer);
  }
}

TEST(RealDiskImages, CacheLivesInThePerUserCacheDirectory) {
  // Stands in for the process environment, so the expected paths do not depend on the machine
  // running the test. An unset name gives nullopt, not an empty string.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  System linux_xdg{SystemKind::other, "linux", "/home/ann", env({{"XDG_CACHE_HOME", "/c"}})};
  // A relative XDG_CACHE_HOME is ignored, as the XDG rules require absolute paths, and the
  // directory falls back to .cache under the home directory.
  System linux_plain{SystemKind::other, "linux", "/home/ann", env({{"XDG_CACHE_HOME", "rel"}})};
  System mac{SystemKind::macos, "darwin", "/Users/ann", env({})};
  System win{SystemKind::windows, "win32", "C:/Users/ann", env({{"LOCALAPPDATA", "L:/ocal"}})};
  EXPECT_EQ(DiskImageCache::default_dir(linux_xdg), "/c/Pexora/DeveloperDiskImages");
  EXPECT_EQ(DiskImageCache::default_dir(linux_plain),
            "/home/ann/.cache/Pexora/DeveloperDiskImages");
  EXPECT_EQ(DiskImageCache::default_dir(mac),
            "/Users/ann/Library/Caches/Pexora/DeveloperDiskImages");
  EXPECT_EQ(DiskImageCache::default_dir(win), "L:/ocal/Pexora/DeveloperDiskImages");
}

TEST(RealDiskImages, UnreachableRepositoryHasNoImage) {
  // Nothing listens on port 1 of the loopback address: the same as having no network.
  auto dir = std::filesystem::temp_directory_path() / ("pexora-ddi-" + std::to_string(::getpid()));
  // The process id in the directory name keeps test runs going on at the same time out of each
  // other's cache.
  DiskImageCache cache(dir, "https://127.0.0.1:1/repo", https_fetch);
  try {
    cache.obtain("16.4");
    FAIL() << "no exception";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.condition(), Condition::no_image);
    EXPECT_STREQ(e.what(),
                 "No Developer Disk Image is available for this iOS version. The first mount "
                 "needs a network connection.");
  }
  // is_empty throws for a missing path, so this expects the version's directory to have been
  // created and the failed download to have left no partial file in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "16.4"));
  std::filesystem::remove_all(dir);
}

TEST(RealDiskImages, OnlyHttpsIsFetched) {
  auto dir =
      std::filesystem::temp_directory_path() / ("pexora-ddi-http-" + std::to_string(::getpid()));
  DiskImageCache cache(dir, "http://images.example/repo", https_fetch);
  try {
    cache.obtain("16.4");
    FAIL() << "no exception";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.condition(), Condition::no_image);
    // The condition is the same as for an unreachable repository, whose message does not mention
    // https. Finding that word shows that the address was refused for its scheme.
    EXPECT_NE(std::string(e.what()).find("https"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(dir);
}

// Found by fuzzing: a binary plist string may hold a NUL (libplist's copying reader then aborts
// the program) or bytes that are not UTF-8 (a reply body with them cannot be written).
TEST(RealPlistJson, StringsWithNulOrStrayBytesStillBecomeJson) {
  // plist_new_string takes a C string and cannot hold a NUL, so the dictionary is first written in
  // binary form with plain placeholders, and the bytes are then patched.
  PlistPtr dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "DeviceName", plist_new_string("xyz"));
  plist_dict_set_item(dict.get(), "ProductType", plist_new_string("abc"));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict.get(), &bin, &length);
  std::string data(bin, length);
  plist_to_bin_free(bin);
  // Overwriting the middle byte of each value keeps the lengths, so the offsets in the binary
  // plist stay valid. "xyz" becomes x, NUL, z, and "abc" becomes a, 0xFF, c.
  data[data.find("xyz") + 1] = '\0';
  data[data.find("abc") + 1] = '\xFF';

  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  PlistPtr parsed(raw);
  ASSERT_TRUE(parsed);
  const nlohmann::json json = plist_to_json(parsed.get());
  EXPECT_EQ(json["DeviceName"], "x");  // libplist keeps the text up to the NUL
  // The stray 0xFF turns into U+FFFD, the three bytes EF BF BD. The literal is split before "c",
  // which is a hex digit and would otherwise extend the \xBD escape.
  EXPECT_EQ(json["ProductType"],
            "a\xEF\xBF\xBD"
            "c");
  // dump() throws on invalid UTF-8 by default, so this would fail if a stray byte got through the
  // conversion.
  EXPECT_NO_THROW(json.dump());
  EXPECT_EQ(dict_string(parsed.get(), "DeviceName"), "x");
}

// The listening connection's messages, in the shapes the multiplexer sends (usbmuxd's client.c,
// as libusbmuxd and pymobiledevice3's usbmux.py read them), and what is refused.
TEST(UsbmuxListen, ReadsTheMultiplexersMessages) {
  const auto xml = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
           "</dict></plist>";
  };
  // The properties repeat the device id inside their own dictionary. A case below leaves out the
  // outer id and is refused, so the inner one does not replace it.
  const auto props = [](const std::string& serial, const std::string& type) {
    return "<key>Properties</key><dict><key>ConnectionType</key><string>" + type +
           "</string><key>DeviceID</key><integer>7</integer><key>SerialNumber</key><string>" +
           serial + "</string></dict>";
  };
  using Type = ListenMessage::Type;
  struct Case {
    // Cases that leave out id and entry expect the defaults: the "Paired" message carries id 7,
    // yet its device_id must stay 0 because its type is other.
    std::string body;
    std::optional<Type> type;  // nothing: refused
    std::uint32_t id = 0;
    DeviceEntry entry{};
  };
  const std::string id7 = "<key>DeviceID</key><integer>7</integer>";
  const std::string attached = "<key>MessageType</key><string>Attached</string>";
  // Attached entries also show how serials are normalized. One of 24 characters gets a dash after
  // the eighth. Forty times "f" has its last eight characters replaced by the zero-padded device
  // id, giving 32 times "f" and "00000007". The flag is true for USB and false for Network.
  const Case cases[] = {
      {"<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>",
       Type::result},
      {attached + id7 + props("00008030001A2B3C4D5E802E", "USB"),
       Type::attached,
       7,
       {"00008030-001A2B3C4D5E802E", true}},
      {attached + id7 + props("f1e2d3c4b5a69788796a5b4c3d2e1f0011223344", "Network"),
       Type::attached,
       7,
       {"f1e2d3c4b5a69788796a5b4c3d2e1f0011223344", false}},
      {attached + id7 + props(std::string(40, 'f'), "USB"),
       Type::attached,
       7,
       {std::string(32, 'f') + "00000007", true}},
      {"<key>MessageType</key><string>Detached</string>" + id7, Type::detached, 7},
      {"<key>MessageType</key><string>Paired</string>" + id7, Type::other},
      {"<key>MessageType</key><string>Result</string>", std::nullopt},
      {attached + id7, std::nullopt},
      {attached + props("00008030001A2B3C4D5E802E", "USB"), std::nullopt},
      {"<key>MessageType</key><string>Detached</string><key>DeviceID</key><string>7</string>",
       std::nullopt},
      {"<key>DeviceID</key><integer>7</integer>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = parse_listen_message(xml(c.body));
    // Must be fatal: once both sides agree, a message that is present implies an expected type, so
    // *c.type can be read below.
    ASSERT_EQ(m.has_value(), c.type.has_value()) << c.body;
    if (!m) continue;
    EXPECT_EQ(m->type, *c.type) << c.body;
    EXPECT_EQ(m->device_id, c.id) << c.body;
    if (m->type == Type::attached) {
      EXPECT_EQ(m->entry, c.entry) << c.body;
    }
  }
  EXPECT_FALSE(parse_listen_message("not a plist"));
  EXPECT_FALSE(parse_listen_message(std::string(kMaxListenMessage + 1, ' ')));

  // The header: a length below its own size or with a payload over the bound is refused.
  const auto header = [](std::uint32_t length) {
    // Writes the length into the first four bytes, lowest byte first, and leaves the rest zero:
    // header(15) starts with 0F 00 00 00.
    std::string h(kUsbmuxHeaderSize, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(length >> (8 * i));
    return h;
  };
  // The length on the wire includes the 16 header bytes, while the parsed length is the payload
  // alone. The bound therefore applies after subtracting 16, and 15 is refused because nothing
  // valid would remain.
  EXPECT_EQ(read_usbmux_header(header(16 + kMaxListenMessage))->length, kMaxListenMessage);
  EXPECT_FALSE(read_usbmux_header(header(16 + kMaxListenMessage + 1)));
  EXPECT_FALSE(read_usbmux_header(header(15)));
  // The request the program sends starts with the same header, so reading it back must return the
  // tag it was given.
  EXPECT_EQ(read_usbmux_header(listen_request(5))->tag, 5u);
}

}  // namespace
}  // namespace pexora::device::real
