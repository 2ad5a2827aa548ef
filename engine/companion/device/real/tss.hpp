// Apple's signing service (TSS) for personalized developer disk images: the request that asks
// for an image ticket bound to one phone, and the reading of the service's reply. Both are pure
// functions, so they can be checked without a network or a phone.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>

namespace pexora::device::real {

// What the phone told us about itself for one signing request.
struct TssDevice {
  uint64_t ecid = 0;              // "UniqueChipID"
  std::string nonce;              // "PersonalizationNonce" of QueryNonce
  plist_t identifiers = nullptr;  // "PersonalizationIdentifiers" of the image mounter (not owned)
};

// The XML plist body of the request: the header fields of the service, the phone's board, chip,
// chip ID, nonce and security settings, every "Ap,*" identifier of the phone, and each trusted
// entry of the build identity's "Manifest" with its keys but "Info". The "RestoreRequestRules"
// of the "LoadableTrustCache" entry, judged for a production, secure, Image4 phone, add their
// flags (EPRO, ESEC) to every entry. `identity` is one element of "BuildIdentities" (not owned);
// `uuid` is the request's "@UUID".
std::string build_tss_request(plist_t identity, const TssDevice& device, const std::string& uuid);

// The image ticket ("ApImg4Ticket") from the service's reply,
// "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>". A non-zero STATUS, a malformed or
// oversized reply, or a reply without a ticket throws ServiceError(no_image) with the reason.
std::string parse_tss_response(std::string body);

// Replies above this size are refused unread.
inline constexpr std::size_t kMaxTssResponse = 1024 * 1024;

}  // namespace pexora::device::real
