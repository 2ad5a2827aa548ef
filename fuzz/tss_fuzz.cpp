// The signing service's reply, "STATUS=..&MESSAGE=..&REQUEST_STRING=<plist>": a ticket or a
// refusal with its reason, nothing else.
#include <string>

#include "companion/device/real/tss.hpp"
#include "companion/device/services.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexora::device;
  try {
    const std::string ticket =
        real::parse_tss_response(std::string(pexora::fuzz::text_of(data, size)));
    PEXORA_FUZZ_CHECK(!ticket.empty());
  } catch (const ServiceError& e) {
    PEXORA_FUZZ_CHECK(e.condition() == Condition::no_image);
  }
  return 0;
}
