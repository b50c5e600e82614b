/*
 * Compares a device's reported limits with fixed requirements and turns the first shortfall into a
 * message. A table drives the scalar limits, a loop handles the per-axis work-group limits, and
 * the optional allocation size comes last. The checks stop at the first failure, so their order
 * decides which limit a caller sees when several fall short.
 */
#include "gpu/vulkan_limits.h"

#include <string>

namespace {

// Capacities must reach the required value, whereas offset alignments must not exceed it: Vulkan
// alignments are powers of two, so an offset that is a multiple of 256 also suits a device asking
// for 64, but not one asking for 512.
enum class Bound { AtLeast, AtMost };

// One row of the table. The Vulkan structure mixes 64-bit and 32-bit members, so a rule carries a
// member pointer for each width and sets exactly one; the other is null.
struct LimitRule {
    const char* name;
    uint64_t VkPhysicalDeviceLimits::*field64;
    uint32_t VkPhysicalDeviceLimits::*field32;
    uint64_t required;
    Bound bound;
};

// The pass's limits (the usual baseline of compute interfaces) under their Vulkan names.
// Texture dimensions are taken as the device reports them, so they are not listed.
constexpr LimitRule kRules[] = {
    {"maxImageArrayLayers", nullptr, &VkPhysicalDeviceLimits::maxImageArrayLayers, 256,
     Bound::AtLeast},
    {"maxBoundDescriptorSets", nullptr, &VkPhysicalDeviceLimits::maxBoundDescriptorSets, 4,
     Bound::AtLeast},
    {"maxDescriptorSetUniformBuffersDynamic", nullptr,
     &VkPhysicalDeviceLimits::maxDescriptorSetUniformBuffersDynamic, 8, Bound::AtLeast},
    {"maxDescriptorSetStorageBuffersDynamic", nullptr,
     &VkPhysicalDeviceLimits::maxDescriptorSetStorageBuffersDynamic, 4, Bound::AtLeast},
    {"maxPerStageDescriptorSampledImages", nullptr,
     &VkPhysicalDeviceLimits::maxPerStageDescriptorSampledImages, 16, Bound::AtLeast},
    {"maxPerStageDescriptorSamplers", nullptr,
     &VkPhysicalDeviceLimits::maxPerStageDescriptorSamplers, 16, Bound::AtLeast},
    {"maxPerStageDescriptorStorageBuffers", nullptr,
     &VkPhysicalDeviceLimits::maxPerStageDescriptorStorageBuffers, 4, Bound::AtLeast},
    {"maxPerStageDescriptorStorageImages", nullptr,
     &VkPhysicalDeviceLimits::maxPerStageDescriptorStorageImages, 4, Bound::AtLeast},
    {"maxPerStageDescriptorUniformBuffers", nullptr,
     &VkPhysicalDeviceLimits::maxPerStageDescriptorUniformBuffers, 12, Bound::AtLeast},
    {"maxUniformBufferRange", nullptr, &VkPhysicalDeviceLimits::maxUniformBufferRange, 16384,
     Bound::AtLeast},
    {"maxStorageBufferRange", nullptr, &VkPhysicalDeviceLimits::maxStorageBufferRange, 134217728,
     Bound::AtLeast},
    {"maxVertexInputBindings", nullptr, &VkPhysicalDeviceLimits::maxVertexInputBindings, 8,
     Bound::AtLeast},
    {"maxVertexInputAttributes", nullptr, &VkPhysicalDeviceLimits::maxVertexInputAttributes, 16,
     Bound::AtLeast},
    {"maxVertexInputBindingStride", nullptr, &VkPhysicalDeviceLimits::maxVertexInputBindingStride,
     2048, Bound::AtLeast},
    {"minUniformBufferOffsetAlignment", &VkPhysicalDeviceLimits::minUniformBufferOffsetAlignment,
     nullptr, 256, Bound::AtMost},
    {"minStorageBufferOffsetAlignment", &VkPhysicalDeviceLimits::minStorageBufferOffsetAlignment,
     nullptr, 256, Bound::AtMost},
    {"maxVertexOutputComponents", nullptr, &VkPhysicalDeviceLimits::maxVertexOutputComponents, 60,
     Bound::AtLeast},
    {"maxFragmentInputComponents", nullptr, &VkPhysicalDeviceLimits::maxFragmentInputComponents, 60,
     Bound::AtLeast},
    {"maxColorAttachments", nullptr, &VkPhysicalDeviceLimits::maxColorAttachments, 8,
     Bound::AtLeast},
    {"maxComputeSharedMemorySize", nullptr, &VkPhysicalDeviceLimits::maxComputeSharedMemorySize,
     16352, Bound::AtLeast},
    {"maxComputeWorkGroupInvocations", nullptr,
     &VkPhysicalDeviceLimits::maxComputeWorkGroupInvocations, 256, Bound::AtLeast},
};

// Per-dimension rules: work-group size (256, 256, 64) and count (65535 each way).
constexpr uint32_t kWorkGroupSize[3] = {256, 256, 64};
constexpr uint32_t kWorkGroupCount = 65535;

// The pass's largest buffer (256 MiB) as one allocation.
constexpr uint64_t kMaxBufferBytes = 268435456;

// Shared by the table, the axis loop and the allocation check, so their shortfall messages have
// the same wording, which the tests compare word for word.
std::string below(const std::string& name, uint64_t value, uint64_t required) {
    return name + " " + std::to_string(value) + " is below the required " +
           std::to_string(required);
}

} // namespace

// Only reads its arguments. An empty result means acceptance, so a caller must treat a present
// string as the refusal.
std::optional<std::string> device_limit_refusal(const VkPhysicalDeviceLimits& limits,
                                                std::optional<uint64_t> max_allocation_bytes) {
    for (const LimitRule& rule : kRules) {
        // A null field64 selects field32, so a rule with both null would dereference a null member
        // pointer. The 32-bit values widen to 64 bits without loss, letting one comparison serve
        // both.
        const uint64_t value = rule.field64 ? limits.*(rule.field64) : limits.*(rule.field32);
        // Equality passes in both directions: 256 satisfies a required 256 whether it is a minimum
        // or a maximum.
        if (rule.bound == Bound::AtLeast && value < rule.required)
            return below(rule.name, value, rule.required);
        if (rule.bound == Bound::AtMost && value > rule.required)
            return std::string(rule.name) + " " + std::to_string(value) +
                   " is above the required " + std::to_string(rule.required);
    }
    static const char* const kAxes[3] = {"x", "y", "z"};
    // Size and count are checked together for each axis, so a device short on both the y count and
    // the z size is refused for the y count.
    for (int i = 0; i < 3; ++i) {
        if (limits.maxComputeWorkGroupSize[i] < kWorkGroupSize[i])
            return below(std::string("maxComputeWorkGroupSize.") + kAxes[i],
                         limits.maxComputeWorkGroupSize[i], kWorkGroupSize[i]);
        if (limits.maxComputeWorkGroupCount[i] < kWorkGroupCount)
            return below(std::string("maxComputeWorkGroupCount.") + kAxes[i],
                         limits.maxComputeWorkGroupCount[i], kWorkGroupCount);
    }
    // An absent value skips this check rather than failing it; a reported value of 0 is still
    // compared and refused.
    if (max_allocation_bytes && *max_allocation_bytes < kMaxBufferBytes)
        return below("maxMemoryAllocationSize", *max_allocation_bytes, kMaxBufferBytes);
    return std::nullopt;
}
