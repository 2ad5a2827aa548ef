/*
 * Keeps the install's credentials, checks what a request presents, and issues short-lived pair
 * codes. At start, load_or_create_auth reuses the stored id and token when the file passes
 * accepted(), and otherwise makes and writes new ones. Every random value comes from random_bytes,
 * by way of random_urlsafe or uuid4. The request checks keep no state beyond an origin list built
 * once, while PairCodes guards its map with a mutex.
 */
#include "companion/auth.hpp"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text_util.hpp"
#include "companion/paths.hpp"
#include "pexora/config.hpp"

namespace pexora::auth {

namespace fs = std::filesystem;

namespace {

// 32 bytes encode to 43 characters, which clears the 32-character minimum in accepted(), so a
// token written here is taken again at the next start. Lowering this below 24 bytes would make
// every start replace the credentials.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kPairCodeBytes = 9;

// Straight from the kernel's random source, which blocks only until it is seeded once after
// boot. OpenSSL's generator would draw from the same source, but starting it up costs the idle
// engine a few megabytes of resident library pages for a few dozen bytes.
void random_bytes(unsigned char* out, std::size_t n) {
#if defined(_WIN32)
  // The system's preferred generator; asked in pieces no larger than its ULONG length.
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 20));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("The system's secure random source failed");
    }
    out += chunk;
    n -= chunk;
  }
#else
  std::size_t got = 0;
  while (got < n) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("The system's secure random source failed");
    got += static_cast<std::size_t>(r);
  }
#endif
}

std::string base64url(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The unpadded length, 4n/3 rounded up: 32 bytes give 130 / 3 = 43 characters, 9 bytes give 38 /
  // 3 = 12.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5,
    // 46, hence "TWFu".
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A leftover byte fills two characters and two leftover bytes fill three; the unused low bits
  // are zero and no "=" follows.
  if (n - i == 1) {
    const unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The JSON object in the file, or nothing when it is missing, unreadable, not UTF-8, not JSON,
// or not an object.
std::optional<nlohmann::json> _load_raw(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::valid_utf8(bytes)) return std::nullopt;
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also a parse failure (discarded)
  return value;
}

std::optional<CompanionAuth> accepted(const nlohmann::json& raw) {
  const auto id = raw.find("install_id");
  const auto token = raw.find("token");
  if (id == raw.end() || token == raw.end() || !id->is_string() || !token->is_string())
    return std::nullopt;
  CompanionAuth creds{id->get<std::string>(), token->get<std::string>()};
  // Lengths are counted in code points, not bytes. Failing here has the same effect as having no
  // file: the caller makes new credentials.
  if (text::code_points(creds.token) < 32 || text::code_points(creds.install_id) < 8)
    return std::nullopt;
  return creds;
}

}  // namespace

CompanionAuth load_or_create_auth(const System& sys) {
  paths::ensure_private_dir(paths::app_support_dir(sys), sys);
  const fs::path file = paths::auth_file(sys);
  if (auto raw = _load_raw(file)) {
    if (auto creds = accepted(*raw)) return *creds;
  }

  // The id and the token are replaced together, even if only one was unacceptable, so a client
  // that holds the old token no longer matches.
  CompanionAuth creds{uuid4(), random_urlsafe(kTokenBytes)};
  nlohmann::ordered_json doc;
  doc["install_id"] = creds.install_id;
  doc["token"] = creds.token;
  doc["created_at"] = static_cast<long long>(std::time(nullptr));
  paths::write_private_atomic(file, doc.dump(2) + "\n");
  paths::ensure_private_file(file, sys);
  return creds;
}

const std::vector<std::string>& allowed_origins() {
  // Built on the first call, which C++ makes thread-safe for a local static; later calls return
  // the same vector.
  static const std::vector<std::string> kOrigins = [] {
    std::vector<std::string> list = {"http://127.0.0.1:3000", "http://localhost:3000"};
    for (std::string_view origin : config::web_origins)
      if (!origin.empty()) list.emplace_back(origin);
    return list;
  }();
  return kOrigins;
}

bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin || origin->empty()) return false;
  std::string_view o = *origin;
  while (!o.empty() && o.back() == '/') o.remove_suffix(1);
  for (const auto& allowed : allowed_origins())
    if (o == allowed) return true;
  return false;
}

std::optional<std::string> extract_bearer(std::optional<std::string_view> authorization) {
  if (!authorization || authorization->empty()) return std::nullopt;
  // The first space ends the scheme, and trimming takes care of extra ones: "BEARER  abc " yields
  // "abc". A value with no space yields nothing.
  const auto space = authorization->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (text::lower(authorization->substr(0, space)) != "bearer") return std::nullopt;
  const std::string_view token = text::trim(authorization->substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool token_matches(std::optional<std::string_view> provided,
                   std::optional<std::string_view> expected) {
  if (!provided || !expected || provided->empty() || expected->empty()) return false;
  // Equal lengths let the one index below stay within both views.
  if (provided->size() != expected->size()) return false;
  // Every byte is looked at, wherever the first difference is: the time a wrong token takes
  // tells nothing about how much of it was right.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < provided->size(); ++i) {
    difference = static_cast<unsigned char>(difference | ((*provided)[i] ^ (*expected)[i]));
  }
  return difference == 0;
}

bool dev_switch_on(const System& sys) {
  // The env function may be unset, which counts as switched off. The value is trimmed but
  // case-sensitive: " 1 " turns it on, "TRUE" does not.
  const auto value = sys.env ? sys.env("PEXORA_COMPANION_DEV_OPEN") : std::nullopt;
  if (!value) return false;
  const std::string_view v = text::trim(*value);
  return v == "yes" || v == "1" || v == "true";
}

std::string random_urlsafe(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (bytes > 0) random_bytes(buf.data(), bytes);
  return base64url(buf.data(), buf.size());
}

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  random_bytes(b.data(), b.size());
  // The high half of byte 6 carries the version, so AB becomes 4B; the top two bits of byte 8
  // carry the variant 10, so FF becomes BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits and 4
    // dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

// ---- pair codes ------------------------------------------------------------------------------

PairCodes::PairCodes(Clock clock) : clock_(std::move(clock)) {}

double PairCodes::wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string PairCodes::issue_pair_code() {
  // Drawn before the lock is taken, so other callers don't wait for the random source.
  std::string code = random_urlsafe(kPairCodeBytes);
  std::lock_guard guard(lock_);
  // Purging on issue too keeps codes that nobody redeems from piling up.
  _purge_pair_codes();
  pair_codes_[code] = clock_() + kTtlSeconds;
  return code;
}

bool PairCodes::consume_pair_code(std::string_view code) {
  if (code.empty()) return false;
  std::lock_guard guard(lock_);
  // Expired codes go first, so a code found afterwards is still valid. Lookup and erasure share
  // one lock, so two simultaneous redemptions can't both succeed.
  _purge_pair_codes();
  const auto it = pair_codes_.find(code);
  if (it == pair_codes_.end()) return false;
  pair_codes_.erase(it);
  return true;
}

// Does not purge, so expired codes count until the next issue or redemption.
std::size_t PairCodes::size() const {
  std::lock_guard guard(lock_);
  return pair_codes_.size();
}

void PairCodes::_purge_pair_codes() {
  // Reads the clock under the lock, so the clock must not call back into this object. The deadline
  // itself is already too late: a code issued at 1000 goes at 1120.
  const double now = clock_();
  std::erase_if(pair_codes_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace pexora::auth
