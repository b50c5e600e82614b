#pragma once

// For tests that hold the lane kernels to each instruction set in turn.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

// Runs `run` with the kernels held to their one-lane emulation, then to each vector instruction
// set they are compiled for that this CPU runs, and expects every result equal (==) to the
// emulation's, which it returns. Afterwards the kernels pick the best set again.
template <class F> auto expect_lane_targets_agree(F run) {
    // Taken before the first hold: while one target is held, Highway lists that one alone.
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    // Best first, the emulation last (which of the two depends on the compiler), and at least
    // one vector set to hold against it.
    EXPECT_GE(targets.size(), 2u);
    const int64_t emulation = targets.empty() ? 0 : targets.back();
    EXPECT_TRUE(emulation == HWY_SCALAR || emulation == HWY_EMU128);
    hwy::SetSupportedTargetsForTest(emulation);
    const auto want = run();
    for (int64_t target : targets) {
        if (target == emulation) continue;
        hwy::SetSupportedTargetsForTest(target);
        EXPECT_TRUE(run() == want) << "on " << hwy::TargetName(target);
    }
    hwy::SetSupportedTargetsForTest(0);
    return want;
}
