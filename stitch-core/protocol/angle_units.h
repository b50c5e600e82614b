#pragma once

// The angle constants of the engine, in single precision. The records carry degrees; every
// reader turns them into radians with kDegToRad, so the optimiser, the CPU projection and the
// GPU pass see the same radians.

#include <numbers>

inline constexpr float kPi = std::numbers::pi_v<float>;
inline constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
inline constexpr float kDegToRad = std::numbers::pi_v<float> / 180.0f;
