/*
 * Tests the limit check from a baseline that sits exactly on every requirement, so changing a
 * single field is enough to cause a refusal. Each case alters a fresh copy of that baseline and
 * compares the whole message.
 */
#include "gpu/vulkan_limits.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

// A device that offers exactly what the pass asks for.
VkPhysicalDeviceLimits just_enough() {
    // Fields not set below stay zero. A new minimum rule therefore needs a line here or the
    // baseline is refused, while a new maximum rule would pass unnoticed at zero.
    VkPhysicalDeviceLimits l{};
    l.maxImageArrayLayers = 256;
    l.maxBoundDescriptorSets = 4;
    l.maxDescriptorSetUniformBuffersDynamic = 8;
    l.maxDescriptorSetStorageBuffersDynamic = 4;
    l.maxPerStageDescriptorSampledImages = 16;
    l.maxPerStageDescriptorSamplers = 16;
    l.maxPerStageDescriptorStorageBuffers = 4;
    l.maxPerStageDescriptorStorageImages = 4;
    l.maxPerStageDescriptorUniformBuffers = 12;
    l.maxUniformBufferRange = 16384;
    l.maxStorageBufferRange = 134217728;
    l.maxVertexInputBindings = 8;
    l.maxVertexInputAttributes = 16;
    l.maxVertexInputBindingStride = 2048;
    l.minUniformBufferOffsetAlignment = 256;
    l.minStorageBufferOffsetAlignment = 256;
    l.maxVertexOutputComponents = 60;
    l.maxFragmentInputComponents = 60;
    l.maxColorAttachments = 8;
    l.maxComputeSharedMemorySize = 16352;
    l.maxComputeWorkGroupInvocations = 256;
    l.maxComputeWorkGroupSize[0] = 256;
    l.maxComputeWorkGroupSize[1] = 256;
    l.maxComputeWorkGroupSize[2] = 64;
    // The reference is needed to write into the array; a plain copy would leave the counts at
    // zero.
    for (uint32_t& count : l.maxComputeWorkGroupCount)
        count = 65535;
    return l;
}

TEST(DeviceLimits, ADeviceMeetingEveryLimitIsAccepted) {
    // Covers both forms of the allocation argument: not reported, and exactly the required size.
    EXPECT_EQ(device_limit_refusal(just_enough(), std::nullopt), std::nullopt);
    EXPECT_EQ(device_limit_refusal(just_enough(), 268435456), std::nullopt);
}

TEST(DeviceLimits, TheFirstShortfallIsNamed) {
    struct Case {
        const char* name;
        std::function<void(VkPhysicalDeviceLimits&)> change;
        const char* expected;
    };
    // The cases cover the table's minimums, one alignment maximum and both per-axis limits.
    // Several miss by just one, such as 16383 against 16384, which pins the boundary of the
    // comparison.
    const Case cases[] = {
        {"storage range", [](auto& l) { l.maxStorageBufferRange = 67108864; },
         "maxStorageBufferRange 67108864 is below the required 134217728"},
        {"storage buffers per stage", [](auto& l) { l.maxPerStageDescriptorStorageBuffers = 3; },
         "maxPerStageDescriptorStorageBuffers 3 is below the required 4"},
        {"uniform range", [](auto& l) { l.maxUniformBufferRange = 16383; },
         "maxUniformBufferRange 16383 is below the required 16384"},
        {"alignment is a maximum", [](auto& l) { l.minStorageBufferOffsetAlignment = 512; },
         "minStorageBufferOffsetAlignment 512 is above the required 256"},
        {"work-group size z", [](auto& l) { l.maxComputeWorkGroupSize[2] = 32; },
         "maxComputeWorkGroupSize.z 32 is below the required 64"},
        {"work-group count y", [](auto& l) { l.maxComputeWorkGroupCount[1] = 65534; },
         "maxComputeWorkGroupCount.y 65534 is below the required 65535"},
        {"invocations", [](auto& l) { l.maxComputeWorkGroupInvocations = 128; },
         "maxComputeWorkGroupInvocations 128 is below the required 256"},
    };
    for (const Case& c : cases) {
        // All cases share one assertion, so the trace adds the case name to a failure.
        SCOPED_TRACE(c.name);
        VkPhysicalDeviceLimits limits = just_enough();
        c.change(limits);
        // Comparing an optional with a plain string is true only when it holds an equal value, so
        // an unexpected acceptance fails here too.
        EXPECT_EQ(device_limit_refusal(limits, std::nullopt), c.expected);
    }
    // The allocation size is an argument rather than a field, so it is tested apart from the
    // table, one byte short.
    EXPECT_EQ(device_limit_refusal(just_enough(), 268435455),
              "maxMemoryAllocationSize 268435455 is below the required 268435456");
}

} // namespace
