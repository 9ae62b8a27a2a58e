// Linked into the differential suites of the regular expressions: when
// QN_TEST_KERNEL_TIER names a tier (baseline, avx2, avx512), every test of
// the suite runs with the bit-parallel matcher's loops of that tier, so the
// tiers a machine has are all checked on it, not only its best one. A tier
// the processor lacks skips the whole suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pattern/regex_kernels.h"

namespace {

class KernelTierEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* asked = std::getenv("QN_TEST_KERNEL_TIER");
    if (asked == nullptr) return;
    const std::string name = asked;
    qn::regex::KernelTier tier;
    if (name == "baseline") {
      tier = qn::regex::KernelTier::Baseline;
    } else if (name == "avx2") {
      tier = qn::regex::KernelTier::Avx2;
    } else if (name == "avx512") {
      tier = qn::regex::KernelTier::Avx512;
    } else {
      FAIL() << "QN_TEST_KERNEL_TIER: no tier named " << name;
    }
    if (!qn::regex::use_kernel_tier(tier)) GTEST_SKIP() << "the processor has no " << name;
    ASSERT_EQ(qn::regex::kernel_tier(), tier);
    ASSERT_EQ(qn::regex::kernels().name, name);
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new KernelTierEnvironment);

}  // namespace
