// The HTTP client's reply parser, with the caps of its callers: a reply ends as a response or as
// an HttpError, never as another exception, and the body stays within its cap.
#include <string>

#include "fuzz_check.hpp"
#include "net/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexora::net;
  const std::string_view bytes = pexora::fuzz::text_of(data, size);
  // The shell's and the status probe's caps, then small ones that the fuzzer's inputs reach.
  for (const auto& [header, body] :
       {std::pair<std::size_t, std::uint64_t>{kDefaultMaxHeaderBytes, 4u << 20},
        std::pair<std::size_t, std::uint64_t>{256, 64}}) {
    Limits limits;
    limits.max_header_bytes = header;
    limits.max_body_bytes = body;
    try {
      const Response response = parse_reply(bytes, limits);
      PEXORA_FUZZ_CHECK(response.status >= 100 && response.status <= 999);
      PEXORA_FUZZ_CHECK(response.body.size() <= body);
      PEXORA_FUZZ_CHECK(response.body.size() <= bytes.size());
    } catch (const HttpError& e) {
      PEXORA_FUZZ_CHECK(e.failure() == Failure::malformed || e.failure() == Failure::cut_short ||
                        e.failure() == Failure::no_answer || e.failure() == Failure::too_large);
    }
  }
  return 0;
}
