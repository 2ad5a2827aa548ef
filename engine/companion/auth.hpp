// Per-install credentials, the origin allow-list, bearer parsing and one-time pair codes.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/system.hpp"

namespace pexora::auth {

struct CompanionAuth {
  std::string install_id;
  std::string token;
};

// Loads "auth.json" or, when it is missing or fails the acceptance test, creates new
// credentials and writes the file (atomically, owner-only). Throws when it cannot write.
CompanionAuth load_or_create_auth(const System& sys = System::host());

// ALLOWED_ORIGINS: the two loopback development origins and the configured production origins.
const std::vector<std::string>& allowed_origins();
bool origin_allowed(std::optional<std::string_view> origin);

// The token of an "Authorization" value ("Bearer <token>", scheme in any case), or nothing.
std::optional<std::string> extract_bearer(std::optional<std::string_view> authorization);
// Constant-time comparison; false when either side is absent or empty.
bool token_matches(std::optional<std::string_view> provided,
                   std::optional<std::string_view> expected);

// The development switch PEXORA_COMPANION_DEV_OPEN, read anew on every call.
bool dev_switch_on(const System& sys = System::host());

// URL-safe base64 without padding of n random bytes from OpenSSL's CSPRNG.
std::string random_urlsafe(std::size_t bytes);
// A random version-4 UUID in its 36-character lower-case form.
std::string uuid4();

// One-time pair codes, each good for one redemption within 120 seconds.
class PairCodes {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds
  static constexpr double kTtlSeconds = 120.0;

  explicit PairCodes(Clock clock = wall_seconds);
  std::string issue_pair_code();
  bool consume_pair_code(std::string_view code);
  std::size_t size() const;

  static double wall_seconds();

 private:
  void _purge_pair_codes();  // caller holds lock_

  Clock clock_;
  mutable std::mutex lock_;
  std::map<std::string, double, std::less<>> pair_codes_;
};

}  // namespace pexora::auth
