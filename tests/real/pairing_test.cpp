// Pairing with the trust dialog: the library generates the pairing identity, the phone answers,
// and an accepted record is saved through the multiplexer.
#include "real/real_fixture.hpp"

namespace pexora::test {
namespace {

using device::Condition;

TEST_F(RealBackendTest, PairingAcceptedSavesTheRecordAndOpensASession) {
  const std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223320";
  FakePhone p = unpaired(s);
  p.pending_rounds = 2;  // the user takes a moment before tapping Trust
  mux_->add(p);

  auto lockdown = services_->connect(s, true, 10.0);
  EXPECT_TRUE(lockdown->paired());
  EXPECT_EQ(lockdown->device_values()["ActivationState"], "Activated");
  EXPECT_TRUE(lockdown->developer_mode_status());

  FakePhone after = mux_->phone(s);
  EXPECT_EQ(after.pair_requests, 3);
  auto record = mux_->pair_record(s);
  ASSERT_TRUE(record.has_value()) << "the record is saved through the multiplexer";
  EXPECT_NE(record->find(after.trusted_host_id), std::string::npos);
  EXPECT_NE(record->find(mux_->buid()), std::string::npos);

  // The next connection without pairing uses the saved record.
  lockdown->close();
  EXPECT_TRUE(services_->connect(s, false, std::nullopt)->paired());
}

TEST_F(RealBackendTest, PairingOutcomesAreTold) {
  struct Case {
    PairAnswer answer;
    Condition condition;
  } cases[] = {
      {PairAnswer::deny, Condition::trust_denied},
      {PairAnswer::pending, Condition::pairing_pending},  // still open when the time is up
      {PairAnswer::locked, Condition::password_required},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f00112233" + std::to_string(30 + n++);
    FakePhone p = unpaired(s);
    p.pair_answer = c.answer;
    mux_->add(p);
    EXPECT_EQ(condition_of_call([&] { services_->connect(s, true, 0.2); }), c.condition) << s;
    EXPECT_FALSE(mux_->pair_record(s).has_value()) << s;
  }
}

TEST_F(RealBackendTest, AlreadyPairedPhoneIsNotPairedAgain) {
  const std::string s = "f1e2d3c4b5a69788796a5b4c3d2e1f0011223340";
  mux_->add(paired(s));
  EXPECT_TRUE(services_->connect(s, true, 45.0)->paired());
  EXPECT_EQ(mux_->phone(s).pair_requests, 0);
}

}  // namespace
}  // namespace pexora::test
