#include "companion/device/real/tss.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "companion/device/real/handles.hpp"
#include "companion/device/real/plist_json.hpp"
#include "companion/device/services.hpp"
#include "devtunnel/bounded_plist.hpp"
#include "devtunnel/plist_compat.hpp"

namespace pexora::device::real {

namespace {

[[noreturn]] void refused(const std::string& text) {
  throw ServiceError(Condition::no_image, text);
}

// What a restore rule's condition asks of the phone. A personalized image is signed for a
// production phone in secure mode that boots Image4 images, as every phone that takes these
// images is. These are the only conditions judged: any other one (the demotion policy, DFU, a
// name we do not know) never holds, so its rule is skipped.
std::optional<bool> condition_value(const std::string& name) {
  if (name == "ApRawProductionMode" || name == "ApCurrentProductionMode") return true;
  if (name == "ApRawSecurityMode") return true;
  if (name == "ApRequiresImage4") return true;
  return std::nullopt;
}

bool is_true(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

// A rule holds when every one of its conditions asks for the boolean our phone has.
bool rule_holds(plist_t conditions) {
  if (!conditions || plist_get_node_type(conditions) != PLIST_DICT) return false;
  bool holds = true;
  for_each_dict_item(conditions, [&](const std::string& name, plist_t value) {
    auto ours = condition_value(name);
    if (!ours || plist_get_node_type(value) != PLIST_BOOLEAN || is_true(value) != *ours) {
      holds = false;
    }
  });
  return holds;
}

// The integer 255 as an action means "leave the key as it is".
bool leaves_as_is(plist_t value) {
  if (plist_get_node_type(value) != PLIST_UINT) return false;
  uint64_t v = 0;
  plist_get_uint_val(value, &v);
  return v == 255;
}

// Applies the actions of every rule whose conditions hold, in order, so later rules win.
void apply_rules(plist_t rules, plist_t entry) {
  if (!rules || plist_get_node_type(rules) != PLIST_ARRAY) return;
  for (uint32_t i = 0; i < plist_array_get_size(rules); ++i) {
    plist_t rule = plist_array_get_item(rules, i);
    if (!rule || plist_get_node_type(rule) != PLIST_DICT) continue;
    if (!rule_holds(plist_dict_get_item(rule, "Conditions"))) continue;
    for_each_dict_item(plist_dict_get_item(rule, "Actions"),
                       [&](const std::string& name, plist_t value) {
                         if (!leaves_as_is(value)) {
                           plist_dict_set_item(entry, name.c_str(), plist_copy(value));
                         }
                       });
  }
}

// The identity's one set of restore rules. Apple's manifests carry them on the trust cache
// entry alone, and they decide EPRO and ESEC for every component of the image.
plist_t restore_rules(plist_t manifest) {
  plist_t trust_cache = plist_dict_get_item(manifest, "LoadableTrustCache");
  if (!trust_cache || plist_get_node_type(trust_cache) != PLIST_DICT) return nullptr;
  plist_t info = plist_dict_get_item(trust_cache, "Info");
  if (!info || plist_get_node_type(info) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(info, "RestoreRequestRules");
}

std::optional<uint64_t> uint_item(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

std::string xml_of(plist_t p) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(p, &xml, &length);
  std::unique_ptr<char, void (*)(char*)> owned(xml, devtunnel::plist_free_xml);
  if (!xml) refused("The signing request cannot be encoded.");
  return std::string(xml, length);
}

// The value of "<name>=" up to the next "&" (or the end when `last`).
std::optional<std::string> field(const std::string& body, const std::string& name, bool last) {
  std::string key = name + "=";
  std::size_t at = 0;
  for (;;) {
    at = body.find(key, at);
    if (at == std::string::npos) return std::nullopt;
    if (at == 0 || body[at - 1] == '&') break;
    at += key.size();
  }
  auto start = at + key.size();
  if (last) return body.substr(start);
  auto end = body.find('&', start);
  return body.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string build_tss_request(plist_t identity, const TssDevice& device, const std::string& uuid) {
  plist_t manifest = identity ? plist_dict_get_item(identity, "Manifest") : nullptr;
  if (!manifest || plist_get_node_type(manifest) != PLIST_DICT) {
    refused("The build identity of the developer disk image has no manifest.");
  }
  auto board = uint_item(device.identifiers, "BoardId");
  auto chip = uint_item(device.identifiers, "ChipID");
  if (!board || !chip) refused("The iPhone did not tell its board and chip.");

  PlistPtr request(plist_new_dict());
  plist_t r = request.get();
  plist_dict_set_item(r, "@ApImg4Ticket", plist_new_bool(1));
  plist_dict_set_item(r, "@BBTicket", plist_new_bool(1));
  plist_dict_set_item(r, "@HostPlatformInfo", plist_new_string("mac"));
  plist_dict_set_item(r, "@VersionInfo", plist_new_string("libauthinstall-1104.0.9"));
  plist_dict_set_item(r, "@UUID", plist_new_string(uuid.c_str()));
  plist_dict_set_item(r, "ApBoardID", plist_new_uint(*board));
  plist_dict_set_item(r, "ApChipID", plist_new_uint(*chip));
  plist_dict_set_item(r, "ApECID", plist_new_uint(device.ecid));
  plist_dict_set_item(r, "ApNonce", plist_new_data(device.nonce.data(), device.nonce.size()));
  plist_dict_set_item(r, "ApProductionMode", plist_new_bool(1));
  plist_dict_set_item(r, "ApSecurityDomain",
                      plist_new_uint(uint_item(device.identifiers, "SecurityDomain").value_or(1)));
  plist_dict_set_item(r, "ApSecurityMode", plist_new_bool(1));
  const char zeros[20] = {};
  plist_dict_set_item(r, "SepNonce", plist_new_data(zeros, sizeof zeros));
  plist_dict_set_item(r, "UID_MODE", plist_new_bool(0));

  for_each_dict_item(device.identifiers, [&](const std::string& name, plist_t value) {
    if (name.rfind("Ap,", 0) == 0) plist_dict_set_item(r, name.c_str(), plist_copy(value));
  });

  // Each trusted component with its manifest keys as they are ("Digest", "Trusted", "Name"...)
  // but "Info", which describes the file and is not for the service; then the rules.
  plist_t rules = restore_rules(manifest);
  for_each_dict_item(manifest, [&](const std::string& name, plist_t component) {
    if (plist_get_node_type(component) != PLIST_DICT) return;
    plist_t info = plist_dict_get_item(component, "Info");
    if (!info || !is_true(plist_dict_get_item(component, "Trusted"))) return;
    plist_t entry = plist_copy(component);
    plist_dict_remove_item(entry, "Info");
    if (!plist_dict_get_item(entry, "Digest")) {
      plist_dict_set_item(entry, "Digest", plist_new_data("", 0));
    }
    apply_rules(rules, entry);
    plist_dict_set_item(r, name.c_str(), entry);
  });
  return xml_of(r);
}

std::string parse_tss_response(std::string body) {
  if (body.size() > kMaxTssResponse) {
    refused("Apple's signing service sent an oversized answer.");
  }
  while (!body.empty() && (body.back() == '\0' || body.back() == '\n' || body.back() == '\r')) {
    body.pop_back();
  }
  auto status_text = field(body, "STATUS", false);
  if (body.rfind("STATUS=", 0) != 0 || !status_text || status_text->empty() ||
      status_text->find_first_not_of("0123456789") != std::string::npos ||
      status_text->size() > 9) {
    refused("Apple's signing service answered oddly.");
  }
  int status = std::atoi(status_text->c_str());
  std::string message = field(body, "MESSAGE", false).value_or("");
  if (status != 0) {
    refused("Apple's signing service refused the developer disk image: " +
            (message.empty() ? std::string("no reason given") : message) + " (STATUS " +
            std::to_string(status) + ").");
  }
  auto plist_text = field(body, "REQUEST_STRING", true);
  if (!plist_text || plist_text->empty()) {
    refused("Apple's signing service sent no ticket.");
  }
  PlistPtr reply(devtunnel::parse_plist(devtunnel::as_bytes(*plist_text)));
  std::optional<std::string> ticket = dict_data(reply.get(), "ApImg4Ticket");
  if (!ticket) refused("Apple's signing service sent no ticket.");
  std::string out = std::move(*ticket);
  if (out.empty()) refused("Apple's signing service sent an empty ticket.");
  return out;
}

}  // namespace pexora::device::real
