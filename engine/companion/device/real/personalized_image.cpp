/*
 * Mounts the personalized developer image on a phone, from the first check to the closing goodbye.
 * The phone's board and chip select a build identity in the cached manifest, and the image is then
 * uploaded and mounted under a ticket that the phone had stored or that the signing service issues
 * for that identity and a fresh nonce. The commands share one mounter connection, which is
 * replaced where the phone may have dropped it. Failures leave as ServiceError, whose condition
 * tells a locked phone, disabled developer mode and an unobtainable image apart.
 */
#include "companion/device/real/personalized_image.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "companion/device/real/handles.hpp"
#include "companion/device/real/plist_json.hpp"
#include "companion/device/real/plist_service.hpp"
#include "companion/device/real/real_lockdown.hpp"
#include "companion/device/real/tss.hpp"
#include "devtunnel/bounded_plist.hpp"

namespace pexora::device::real {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMounterService = "com.apple.mobile.mobile_image_mounter";
// The personalization queries name the image by this type, while lookup, upload and mount use the
// literal "Personalized". The two are not interchangeable.
constexpr const char* kPersonalizedType = "DeveloperDiskImage";
constexpr const char* kTssContentType = "text/xml; charset=\"utf-8\"";

[[noreturn]] void no_image(const std::string& text) {
  throw ServiceError(Condition::no_image, text);
}

// Gives one numeric form to IDs that arrive as plist integers or as text, so that both can be
// compared. Text is read as hexadecimal with or without the prefix: "0x0C" gives 12, and "12"
// gives 18. A null node, empty text, trailing characters or another node type give nullopt, which
// equals no number.
std::optional<uint64_t> number_of(plist_t node) {
  if (!node) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_UINT) {
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v;
  }
  if (plist_get_node_type(node) == PLIST_STRING) {  // build manifests write "0x0C"
    const std::string text = string_value(node);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    uint64_t v = std::strtoull(text.c_str(), &end, 16);
    if (!end || *end != '\0') return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// An empty file gives an empty string here; only a file that cannot be opened throws. Judging the
// content is left to the caller.
std::string read_whole(const fs::path& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) no_image("The " + what + " " + path.string() + " cannot be read.");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns the digest as 48 raw bytes, not as hex text, because the phone is sent it as plist data.
// The file is hashed in pieces, so a large image is never held in memory whole.
std::string sha384_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) no_image("The developer disk image " + path.string() + " cannot be read.");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha384(), nullptr) != 1) {
    throw ServiceError(Condition::layer, "SHA-384 is not available.");
  }
  std::vector<char> buffer(256 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. Using gcount() includes them, and the loop ends afterwards.
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw ServiceError(Condition::layer, "No random source.");
  // These two lines set the version (4, random) and variant bits of a UUID. A random byte 0xAB at
  // index 6 becomes 0x4B, and at index 8 it becomes 0xAB again, since its top bits are already 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string hex(uint64_t v) {
  char out[24];
  std::snprintf(out, sizeof out, "0x%llX", static_cast<unsigned long long>(v));
  return out;
}

// The phone's answers carry "Error" (and sometimes "DetailedError") when it refuses.
void check_answer(plist_t answer, const std::string& what) {
  // An answer without "Error" passes, even if it carries "DetailedError". Callers that need the
  // detail of a refusal must therefore look at it before they call this.
  auto error = dict_string(answer, "Error");
  if (!error) return;
  std::string detail = dict_string(answer, "DetailedError").value_or("");
  std::string text = what + ": " + *error + (detail.empty() ? "" : " (" + detail + ")");
  // The lock and developer mode get conditions of their own because the user can resolve them.
  // Developer mode is recognized only by the wording of the detail, so that text must match the
  // phone's exactly.
  if (*error == "DeviceLocked") throw ServiceError(Condition::password_required, text);
  if (detail.find("Developer mode is not enabled") != std::string::npos) {
    throw ServiceError(Condition::developer_mode_off, text);
  }
  throw ServiceError(Condition::layer, text);
}

// The dictionary takes ownership of the nodes set in it, here and in the requests built on it, so
// freeing the returned pointer frees the whole request.
PlistPtr command(const char* name) {
  PlistPtr p(plist_new_dict());
  plist_dict_set_item(p.get(), "Command", plist_new_string(name));
  return p;
}

// The image mounter service, on its own framing: libimobiledevice 1.3.0 knows none of the
// personalized commands.
class Mounter {
 public:
  // Keeps a reference to the session, which must outlive this object because connect() may start
  // the service again at any later point.
  explicit Mounter(LockdownSession& session) : session_(session) { connect(); }

  // The phone closes the connection after some answers; a fresh one continues.
  void connect() {
    // The old client is closed before the descriptor it was made from is replaced. Each call
    // starts the service anew, so it can throw when the phone has gone or refuses.
    service_.reset();
    descriptor_ = session_.start_service(kMounterService);
    service_ =
        std::make_unique<PlistService>(session_.device(), descriptor_.get(), "the image mounter");
  }

  // One request, one answer: the protocol has no request numbers here, so each answer must be read
  // before the next command is sent. Methods for which an error can be an ordinary result use send
  // and receive directly and do not go through this.
  PlistPtr call(plist_t request, const std::string& what) {
    service_->send(request);
    PlistPtr answer = service_->receive();
    check_answer(answer.get(), what);
    return answer;
  }

  // Any one positive sign is enough: the flag, a non-empty signature list or a single signature. A
  // false or absent flag settles nothing, and the search goes on to the list of devices.
  bool personalized_mounted() {
    PlistPtr lookup = command("LookupImage");
    plist_dict_set_item(lookup.get(), "ImageType", plist_new_string("Personalized"));
    PlistPtr answer = call(lookup.get(), "Looking up the developer disk image");
    if (auto present = dict_bool(answer.get(), "ImagePresent"); present && *present) return true;
    plist_t signatures = plist_dict_get_item(answer.get(), "ImageSignature");
    if (signatures && plist_get_node_type(signatures) == PLIST_ARRAY &&
        plist_array_get_size(signatures) > 0) {
      return true;
    }
    if (signatures && plist_get_node_type(signatures) == PLIST_DATA) return true;

    // Some versions answer the lookup with no signature while the image is mounted; the list
    // of mounted devices tells.
    PlistPtr copy = command("CopyDevices");
    service_->send(copy.get());
    PlistPtr devices = service_->receive();
    // Only a locked phone is an error at this point. Another refusal leaves no "EntryList" and so
    // counts as not mounted, which lets the mount go ahead; mount() still recognizes an image that
    // is there after all.
    if (dict_string(devices.get(), "Error") == "DeviceLocked") {
      check_answer(devices.get(), "Listing the mounted images");
    }
    plist_t list = plist_dict_get_item(devices.get(), "EntryList");
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return false;
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
      plist_t entry = plist_array_get_item(list, i);
      if (dict_string(entry, "DiskImageType") == "Personalized") return true;
    }
    return false;
  }

  PlistPtr identifiers() {
    PlistPtr query = command("QueryPersonalizationIdentifiers");
    plist_dict_set_item(query.get(), "PersonalizedImageType", plist_new_string(kPersonalizedType));
    PlistPtr answer = call(query.get(), "Reading the personalization identifiers");
    plist_t ids = plist_dict_get_item(answer.get(), "PersonalizationIdentifiers");
    if (!ids || plist_get_node_type(ids) != PLIST_DICT) {
      throw ServiceError(Condition::layer, "The iPhone gave no personalization identifiers.");
    }
    // The node belongs to the answer, which is freed on return, so the caller gets a copy of its
    // own.
    return PlistPtr(plist_copy(ids));
  }

  // The ticket the phone kept for an image with this digest; empty when it has none.
  std::string stored_ticket(const std::string& digest) {
    PlistPtr query = command("QueryPersonalizationManifest");
    plist_dict_set_item(query.get(), "PersonalizedImageType", plist_new_string(kPersonalizedType));
    plist_dict_set_item(query.get(), "ImageType", plist_new_string(kPersonalizedType));
    plist_dict_set_item(query.get(), "ImageSignature",
                        plist_new_data(digest.data(), digest.size()));
    PlistPtr answer;
    try {
      service_->send(query.get());
      answer = service_->receive();
    } catch (const ServiceError& e) {
      // On a miss the phone hangs up. Whether the phone itself is still there shows when the
      // next connection is made.
      if (e.condition() != Condition::os_io) throw;
      // The query used up the old connection, and the commands that follow need a working one. If
      // the phone was unplugged, this throws and the loss is not mistaken for a missing ticket.
      connect();
      return {};
    }
    if (dict_string(answer.get(), "Error") == "DeviceLocked") {
      check_answer(answer.get(), "Reading the stored personalization manifest");
    }
    std::string ticket = dict_data(answer.get(), "ImageSignature").value_or("");
    // An answer without a ticket, including a refusal other than the lock, is a miss as well. It
    // gets a fresh connection for the nonce query or upload that comes next.
    if (ticket.empty()) connect();
    return ticket;
  }

  // The nonce goes into the signing request, tying the ticket to this phone's present state. It is
  // asked for only when a new ticket is needed.
  std::string nonce() {
    PlistPtr query = command("QueryNonce");
    plist_dict_set_item(query.get(), "PersonalizedImageType", plist_new_string(kPersonalizedType));
    PlistPtr answer = call(query.get(), "Reading the personalization nonce");
    std::string nonce = dict_data(answer.get(), "PersonalizationNonce").value_or("");
    if (nonce.empty()) throw ServiceError(Condition::layer, "The iPhone gave no nonce.");
    return nonce;
  }

  // The exchange has a fixed order: announce size and ticket, wait for the acknowledgement, send
  // the raw bytes, wait for "Complete". The raw bytes have no plist framing, so sending them
  // before the acknowledgement would put them where the phone expects a command.
  void upload(const fs::path& image, const std::string& ticket) {
    std::ifstream file(image, std::ios::binary);
    if (!file) no_image("The developer disk image " + image.string() + " cannot be read.");
    file.seekg(0, std::ios::end);
    // The announced size and the number of bytes streamed come from this one value, so the phone
    // knows where the image ends and the next message begins.
    auto size = static_cast<uint64_t>(file.tellg());
    file.seekg(0);
    const std::string what = "Uploading the developer disk image";

    PlistPtr receive = command("ReceiveBytes");
    plist_dict_set_item(receive.get(), "ImageType", plist_new_string("Personalized"));
    plist_dict_set_item(receive.get(), "ImageSize", plist_new_uint(size));
    plist_dict_set_item(receive.get(), "ImageSignature",
                        plist_new_data(ticket.data(), ticket.size()));
    PlistPtr ack = call(receive.get(), what);
    if (dict_string(ack.get(), "Status") != "ReceiveBytesAck") {
      throw ServiceError(Condition::layer, what + ": unexpected answer from the image mounter.");
    }

    try {
      service_->send_stream(file, size,
                            "The developer disk image " + image.string() + " was cut short.");
    } catch (const ServiceError& e) {
      // A raw send fails only when the socket does.
      if (e.condition() != Condition::layer) throw;
      throw ServiceError(Condition::os_io,
                         std::string(e.what()) + "; the connection to the iPhone was lost.");
    }
    PlistPtr done = service_->receive();
    check_answer(done.get(), what);
    if (dict_string(done.get(), "Status") != "Complete") {
      throw ServiceError(Condition::layer, what + ": unexpected answer from the image mounter.");
    }
  }

  // True when the phone says the image is mounted already.
  bool mount(const std::string& ticket, const std::string& trust_cache) {
    PlistPtr mount = command("MountImage");
    plist_dict_set_item(mount.get(), "ImageType", plist_new_string("Personalized"));
    plist_dict_set_item(mount.get(), "ImageSignature",
                        plist_new_data(ticket.data(), ticket.size()));
    plist_dict_set_item(mount.get(), "ImageTrustCache",
                        plist_new_data(trust_cache.data(), trust_cache.size()));
    service_->send(mount.get());
    PlistPtr answer = service_->receive();
    std::string detail = dict_string(answer.get(), "DetailedError").value_or("");
    // This must come before check_answer, which would turn the same answer into an exception if it
    // also carries "Error". An image that is already there is a success for the caller.
    if (detail.find("is already mounted") != std::string::npos) return true;
    check_answer(answer.get(), "Mounting the developer disk image");
    if (dict_string(answer.get(), "Status") != "Complete") {
      throw ServiceError(Condition::layer,
                         "Mounting the developer disk image: unexpected answer from the image "
                         "mounter.");
    }
    return false;
  }

  void hangup() {
    try {
      PlistPtr bye = command("Hangup");
      service_->send(bye.get());
      service_->receive(5'000);
    } catch (const ServiceError&) {
      // The work is done; a goodbye that goes unanswered changes nothing.
    }
  }

 private:
  LockdownSession& session_;
  ServiceDescriptorPtr descriptor_;
  std::unique_ptr<PlistService> service_;
};

// The build identity for this phone's board and chip, or null when the manifest has none.
plist_t identity_for(plist_t manifest, uint64_t board, uint64_t chip) {
  plist_t identities = plist_dict_get_item(manifest, "BuildIdentities");
  for (uint32_t i = 0; identities && i < plist_array_get_size(identities); ++i) {
    plist_t identity = plist_array_get_item(identities, i);
    if (!identity || plist_get_node_type(identity) != PLIST_DICT) continue;
    if (number_of(plist_dict_get_item(identity, "ApBoardID")) == board &&
        number_of(plist_dict_get_item(identity, "ApChipID")) == chip) {
      return identity;
    }
  }
  return nullptr;
}

// A manifest that cannot be read, parsed or used as a dictionary is reported as no_image, like
// other failures to provide an image.
PlistPtr load_manifest(const fs::path& path) {
  std::string text = read_whole(path, "build manifest");
  PlistPtr manifest(devtunnel::parse_plist(devtunnel::as_bytes(text)));
  if (!manifest || plist_get_node_type(manifest.get()) != PLIST_DICT) {
    no_image("The build manifest " + path.string() + " is malformed.");
  }
  return manifest;
}

// Asks Apple's signing service for the image ticket. Every failure on the way (no network, a
// refusal) means no image can be mounted, with the reason.
std::string request_ticket(const PersonalizedOptions& options, plist_t identity,
                           const TssDevice& device) {
  std::string body = build_tss_request(identity, device, random_uuid());
  std::string reply;
  try {
    reply = options.post ? options.post(options.tss_url, kTssContentType, body)
                         : http_post(options.tss_url, kTssContentType, body);
  } catch (const ServiceError& e) {
    // An error that already means no image keeps its own text; the others are reworded, so the
    // caller sees a single condition for a failed request.
    if (e.condition() == Condition::no_image) throw;
    no_image(std::string("Apple's signing service cannot be reached: ") + e.what());
  } catch (const std::exception& e) {
    no_image(std::string("Apple's signing service cannot be reached: ") + e.what());
  }
  // Parsed outside the try block, so that a refusal from the service is not reported as a failure
  // to reach it.
  return parse_tss_response(std::move(reply));
}

}  // namespace

MountResult mount_personalized_image(const std::string& serial, DiskImageCache& images,
                                     const PersonalizedOptions& options) {
  std::unique_ptr<LockdownSession> session = open_session(serial);
  Lockdown& lockdown = session->lockdown();
  // Phones without the setting skip the check. It comes first because nothing further would help
  // while the mode is off.
  if (lockdown.has_developer_mode_setting() && !lockdown.developer_mode_status()) {
    throw ServiceError(Condition::developer_mode_off, "Developer mode is not enabled.");
  }

  Mounter mounter(*session);
  // Asked before anything is fetched or signed, so a repeated call costs only the lookup and works
  // without network access.
  if (mounter.personalized_mounted()) {
    mounter.hangup();
    return MountResult::already_mounted;
  }

  PlistPtr chip_id = session->value(nullptr, "UniqueChipID");
  auto ecid = number_of(chip_id.get());
  // The chip ID must be a real integer. number_of would take the text "1234" as hexadecimal, 4660,
  // and the ticket would then be requested for another phone.
  if (!ecid || (chip_id && plist_get_node_type(chip_id.get()) != PLIST_UINT)) {
    throw ServiceError(Condition::layer, "The iPhone did not tell its chip ID (UniqueChipID).");
  }
  // This tree has to live until the ticket is requested, because the device description below is
  // given only a bare pointer to it.
  PlistPtr identifiers = mounter.identifiers();
  auto board = number_of(plist_dict_get_item(identifiers.get(), "BoardId"));
  auto chip = number_of(plist_dict_get_item(identifiers.get(), "ChipID"));
  if (!board || !chip) {
    throw ServiceError(Condition::layer, "The iPhone did not tell its board and chip.");
  }

  // The phone's own values are read first, so a phone that does not give them causes no download.
  PersonalizedImage files = images.obtain_personalized();
  PlistPtr manifest = load_manifest(files.build_manifest);
  plist_t identity = identity_for(manifest.get(), *board, *chip);
  if (!identity) {
    // Phones newer than the cached image: the repository's current one may know them.
    const std::string phone = "board " + hex(*board) + ", chip " + hex(*chip);
    bool newer = false;
    try {
      newer = images.refresh_personalized();
    } catch (const ServiceError& e) {
      no_image("The developer disk image has no build identity for this iPhone (" + phone +
               "), and a newer one cannot be fetched: " + e.what());
    }
    if (newer) {
      // The refresh replaces the files under the same paths, so the manifest is read again from
      // there. Assigning it frees the old tree, and the identity must be looked up anew in the new
      // one.
      manifest = load_manifest(files.build_manifest);
      identity = identity_for(manifest.get(), *board, *chip);
    }
    // Reached both when the repository had nothing newer and when the newer manifest does not list
    // the phone either.
    if (!identity) {
      no_image("Even the newest developer disk image has no build identity for this iPhone (" +
               phone + "); it cannot be mounted until the image repository adds one.");
    }
  }

  // The image and trust cache are the cache's own files. The manifest's "Path" entries name the
  // files as Apple's build laid them out ("022-....dmg", "Firmware/....trustcache"), not as the
  // image repository serves them.
  std::string ticket = mounter.stored_ticket(sha384_of(files.image));
  // A stored ticket spares the nonce and the signing service, so this image can be mounted again
  // offline. The digest is taken after a possible refresh and thus belongs to the image that is
  // uploaded.
  if (ticket.empty()) {
    TssDevice device{*ecid, mounter.nonce(), identifiers.get()};
    ticket = request_ticket(options, identity, device);
  }
  // Upload and mount must carry the same ticket, since it is the signature by which the phone is
  // told which image is meant.
  mounter.upload(files.image, ticket);
  bool already = mounter.mount(ticket, read_whole(files.trust_cache, "trust cache"));
  mounter.hangup();
  return already ? MountResult::already_mounted : MountResult::mounted;
}

}  // namespace pexora::device::real
