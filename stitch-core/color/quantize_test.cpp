#include "color/quantize.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

namespace {

TEST(Quantize, RunGivesTheSampleRuleExactly) {
    // The edges of the rule (NaN, infinities, signed zeros, out of range, exact halves of a
    // step and their neighbours) and many random values, in a run whose length leaves a tail,
    // on every vector level this machine runs.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> in = {nan,   -nan,    inf,    -inf, 0.0f,
                             -0.0f, -1e-30f, 1e-30f, 1.0f, std::nextafter(1.0f, 0.0f),
                             1.5f,  3e9f,    -3e9f};
    for (int k : {0, 1, 2, 255, 32767, 65533, 65534}) {
        const float h = (static_cast<float>(k) + 0.5f) / 65535.0f;
        in.insert(in.end(), {h, std::nextafter(h, 0.0f), std::nextafter(h, 1.0f)});
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.1f, 1.1f);
    for (int i = 0; i < 5000; ++i)
        in.push_back(u(rng));
    in.push_back(0.25f); // odd total length
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        SCOPED_TRACE(hwy::TargetName(target));
        hwy::SetSupportedTargetsForTest(target);
        std::vector<uint16_t> out(in.size(), 7);
        quantize_u16_run(in.data(), in.size(), out.data());
        hwy::SetSupportedTargetsForTest(0);
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(out[i], quantize_u16(in[i])) << i << " " << in[i];
    }
}

} // namespace
