#include "platform/thread.hpp"

#include <gtest/gtest.h>

namespace {

using platform::ReleaseThread;
using platform::StartThread;
using platform::ThreadSlot;
using platform::WaitThread;
using Fault = platform::testing::Fault;

// Written by the threads, read after the wait: the wait must order the writes.
int seen[4];

int Note(int index) {
  seen[index] += index + 1;
  return 0;
}

TEST(PlatformThread, RunsEachRoutineWithItsIndexAndReusesSlots) {
  ThreadSlot slots[4];
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_NE(StartThread(&slots[i], Note, i), nullptr);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(WaitThread(&slots[i]));
      EXPECT_TRUE(ReleaseThread(&slots[i]));
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], round * (i + 1)) << "thread " << i;
  }
}

TEST(PlatformThread, RefusesToReleaseBeforeTheWaitOrToWaitTwice) {
  ThreadSlot slot;
  ASSERT_NE(StartThread(&slot, Note, 0), nullptr);
  EXPECT_FALSE(ReleaseThread(&slot));
  EXPECT_TRUE(WaitThread(&slot));
  EXPECT_FALSE(WaitThread(&slot));
  EXPECT_TRUE(ReleaseThread(&slot));
}

TEST(PlatformThread, InjectedFaultsAreReportedAsFailures) {
  ThreadSlot slot;
  seen[1] = 0;

  platform::testing::SetFault(Fault::kStart);
  EXPECT_EQ(StartThread(&slot, Note, 1), nullptr);
  platform::testing::SetFault(Fault::kNone);
  EXPECT_EQ(seen[1], 0);

  ASSERT_NE(StartThread(&slot, Note, 1), nullptr);
  platform::testing::SetFault(Fault::kWait);
  EXPECT_FALSE(WaitThread(&slot));
  platform::testing::SetFault(Fault::kRelease);
  EXPECT_FALSE(ReleaseThread(&slot));
  platform::testing::SetFault(Fault::kNone);
  EXPECT_EQ(seen[1], 2);  // the failed wait still waited for the routine
}

}  // namespace
