#pragma once

// The device limits the preview pass asks for, checked against what a Vulkan device reports.
// Vulkan grants a device its own limits rather than the ones asked for, so the pass refuses a
// device that falls short of them itself, before creating anything on it.

#include <cstdint>
#include <optional>
#include <string>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

// The first limit the device does not meet, as "<Vulkan limit> <device's value> is below the
// required <value>" (or "above" for alignments); nothing when every limit is met.
// `max_allocation_bytes` is the device's largest single allocation when it reports one.
std::optional<std::string> device_limit_refusal(const VkPhysicalDeviceLimits& limits,
                                                std::optional<uint64_t> max_allocation_bytes);
