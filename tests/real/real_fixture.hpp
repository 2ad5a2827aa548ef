// A real backend wired to a fake multiplexer in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "companion/device/real/real_services.hpp"
#include "real/fake_usbmuxd.hpp"
#include "real/pair_identity.hpp"

namespace pexora::test {

class RealBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    phone_identity();  // key generation, once
  }

  void SetUp() override {
    char tmpl[] = "/tmp/pexora-real-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mux_ = std::make_unique<FakeUsbmuxd>(dir_ / "usbmuxd.sock");
    ::setenv("USBMUXD_SOCKET_ADDRESS", mux_->address().c_str(), 1);
    services_ = make(options());
  }

  void TearDown() override {
    services_.reset();
    EXPECT_TRUE(mux_->wait_idle()) << mux_->open_connections() << " connections left open";
    mux_.reset();
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  device::RealOptions options() {
    device::RealOptions o;
    o.image_cache_dir = dir_ / "cache";
    o.image_repository_url = "https://images.example/repo/";
    o.fetch = [this](const std::string& url, const std::filesystem::path& to) {
      ++fetches_;
      fetch(url, to);
    };
    o.pair_retry_seconds = 0.02;
    return o;
  }

  static std::shared_ptr<device::Services> make(device::RealOptions o) {
    return device::make_real_services(std::move(o));
  }

  // The files the image repository serves, by address; anything else fails like no network.
  void fetch(const std::string& url, const std::filesystem::path& to) {
    auto it = served_.find(url);
    if (it == served_.end()) throw std::runtime_error("no route to host");
    std::FILE* f = std::fopen(to.c_str(), "wb");
    std::fwrite(it->second.data(), 1, it->second.size(), f);
    std::fclose(f);
  }

  // A phone that trusts this computer, with the matching pair record in the multiplexer.
  FakePhone paired(const std::string& serial, const std::string& version = "16.4") {
    FakePhone p;
    p.serial = serial;
    p.version = version;
    p.trusted_host_id = "2B1C0D5E-7A38-4F61-B2C4-D9E8F7A6B5C4";
    mux_->set_pair_record(serial, make_pair_record(p.trusted_host_id, mux_->buid()));
    return p;
  }

  static FakePhone unpaired(const std::string& serial, const std::string& version = "16.4") {
    FakePhone p;
    p.serial = serial;
    p.version = version;
    return p;
  }

  std::filesystem::path dir_;
  std::unique_ptr<FakeUsbmuxd> mux_;
  std::shared_ptr<device::Services> services_;
  std::map<std::string, std::string> served_;
  int fetches_ = 0;
};

// Runs f and returns the condition of the ServiceError it throws (fails the test otherwise).
template <class F>
std::optional<device::Condition> condition_of_call(F f, std::string* text = nullptr) {
  try {
    f();
  } catch (const device::ServiceError& e) {
    if (text) *text = e.what();
    return e.condition();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a ServiceError: " << e.what();
  }
  return std::nullopt;
}

}  // namespace pexora::test
