// Which kernel levels this run of the suite tested. The kernel tests compare every level
// that the processor can run with the plain loops and leave out the others; this test
// names each level, and a level the processor cannot run shows up as skipped, by name, in
// the test output and in the test command's summary, so that a run on a machine without
// AVX-512 never reads as if the AVX-512 kernels had passed.
#include <gtest/gtest.h>

#include <string>

#include "filter/cpu.hpp"

namespace {

using filter::KernelLevel;

class KernelLevels : public ::testing::TestWithParam<KernelLevel> {};

TEST_P(KernelLevels, TestedOnThisMachine) {
  const KernelLevel level = GetParam();
  if (level > filter::SupportedKernelLevel()) {
    GTEST_SKIP() << "this processor cannot run the " << filter::KernelLevelName(level)
                 << " kernels: the kernel tests did not run them";
  }
  EXPECT_EQ(filter::ForceKernelLevel(level), level);
  EXPECT_EQ(filter::ActiveKernelLevel(), level);
  filter::ForceKernelLevel(filter::SupportedKernelLevel());
}

INSTANTIATE_TEST_SUITE_P(Levels, KernelLevels,
                         ::testing::Values(KernelLevel::kAvx2, KernelLevel::kAvx512),
                         [](const ::testing::TestParamInfo<KernelLevel>& info) {
                           return std::string(filter::KernelLevelName(info.param));
                         });

}  // namespace
