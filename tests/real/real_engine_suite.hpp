// The built engine's real backend through its HTTP API, against the fake multiplexer and phone:
// the suite's engine and multiplexer (one of each per suite, made by the suite), and the checks
// every build of the engine must pass, whether it runs natively or under Wine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "real/fake_usbmuxd.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace pexora::test {

class RealEngineSuite : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;
  static constexpr const char* kHostId = "6C1A2B3D-4E5F-4061-8273-94A5B6C7D8E9";

  // Takes the suite's multiplexer and engine (the engine serving `port`), waits until the engine
  // answers and reads its token from `auth_file`.
  static void start_suite(int port, std::unique_ptr<FakeUsbmuxd> mux,
                          std::unique_ptr<testing::EngineProcess> engine,
                          const std::filesystem::path& auth_file);
  static void TearDownTestSuite();

  void SetUp() override { mux_->remove_all(); }
  void TearDown() override;

  // A USB phone; a paired one trusts kHostId, whose record the multiplexer keeps.
  static FakePhone phone(const std::string& serial, bool paired,
                         const std::string& version = "16.4");
  static Json status();
  static testing::HttpResponse post(const std::string& path, std::optional<std::string> body);

  // The checks.
  static void check_paired_ready_status();
  static void check_pairing_outcomes();
  static void check_set_and_clear_byte_for_byte();

  static inline FakeUsbmuxd* mux_ = nullptr;
  static inline testing::EngineProcess* engine_ = nullptr;
  static inline int port_ = 0;
  static inline std::string token_;
};

}  // namespace pexora::test
