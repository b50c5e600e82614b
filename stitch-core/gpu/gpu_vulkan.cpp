#include "gpu/gpu.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "gpu/driver_leak_check.h"
#include "gpu/shader_constants.h"
#include "gpu/vulkan_limits.h"

// Vulkan back end of the GPU seam. The loader is opened at run time, so a machine without any
// Vulkan installed still runs the worker (and answers "cpu").

namespace {

// SPIR-V of shaders/fisheye_stitch.comp, compiled by glslc at build time.
const uint32_t kStitchShader[] = {
#include "fisheye_stitch.spv.inc"
};

constexpr const char* kNoAdapter = "No compatible graphics adapter";
constexpr const char* kStorageLimit = "Preview buffers exceed this adapter's storage-buffer limit";
constexpr const char* kMemoryLimit = "Graphics driver not used under a memory limit";

// Milliseconds since the previous lap (or since construction).
struct StepClock {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double lap() {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
        return ms;
    }
};

#define ORB_VK_GLOBAL_FUNCTIONS(X) X(vkCreateInstance) X(vkEnumerateInstanceVersion)

#define ORB_VK_INSTANCE_FUNCTIONS(X)                                                               \
    X(vkDestroyInstance)                                                                           \
    X(vkEnumeratePhysicalDevices)                                                                  \
    X(vkGetPhysicalDeviceProperties)                                                               \
    X(vkGetPhysicalDeviceProperties2)                                                              \
    X(vkGetPhysicalDeviceFeatures)                                                                 \
    X(vkGetPhysicalDeviceQueueFamilyProperties)                                                    \
    X(vkGetPhysicalDeviceMemoryProperties)                                                         \
    X(vkCreateDevice)                                                                              \
    X(vkGetDeviceProcAddr)

#define ORB_VK_DEVICE_FUNCTIONS(X)                                                                 \
    X(vkDestroyDevice)                                                                             \
    X(vkDeviceWaitIdle)                                                                            \
    X(vkGetDeviceQueue)                                                                            \
    X(vkCreateBuffer)                                                                              \
    X(vkDestroyBuffer)                                                                             \
    X(vkCreateBufferView)                                                                          \
    X(vkDestroyBufferView)                                                                         \
    X(vkGetBufferMemoryRequirements)                                                               \
    X(vkAllocateMemory)                                                                            \
    X(vkFreeMemory)                                                                                \
    X(vkBindBufferMemory)                                                                          \
    X(vkMapMemory)                                                                                 \
    X(vkUnmapMemory)                                                                               \
    X(vkFlushMappedMemoryRanges)                                                                   \
    X(vkInvalidateMappedMemoryRanges)                                                              \
    X(vkCreateShaderModule)                                                                        \
    X(vkDestroyShaderModule)                                                                       \
    X(vkCreateDescriptorSetLayout)                                                                 \
    X(vkDestroyDescriptorSetLayout)                                                                \
    X(vkCreatePipelineLayout)                                                                      \
    X(vkDestroyPipelineLayout)                                                                     \
    X(vkCreateComputePipelines)                                                                    \
    X(vkDestroyPipeline)                                                                           \
    X(vkCreateDescriptorPool)                                                                      \
    X(vkDestroyDescriptorPool)                                                                     \
    X(vkAllocateDescriptorSets)                                                                    \
    X(vkUpdateDescriptorSets)                                                                      \
    X(vkCreateCommandPool)                                                                         \
    X(vkDestroyCommandPool)                                                                        \
    X(vkAllocateCommandBuffers)                                                                    \
    X(vkBeginCommandBuffer)                                                                        \
    X(vkEndCommandBuffer)                                                                          \
    X(vkCmdCopyBuffer)                                                                             \
    X(vkCmdPipelineBarrier)                                                                        \
    X(vkCmdBindPipeline)                                                                           \
    X(vkCmdBindDescriptorSets)                                                                     \
    X(vkCmdDispatch)                                                                               \
    X(vkCreateFence)                                                                               \
    X(vkDestroyFence)                                                                              \
    X(vkQueueSubmit)                                                                               \
    X(vkWaitForFences)

#define ORB_VK_DECLARE(name) PFN_##name name = nullptr;

struct VulkanApi {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    ORB_VK_GLOBAL_FUNCTIONS(ORB_VK_DECLARE)
    ORB_VK_INSTANCE_FUNCTIONS(ORB_VK_DECLARE)
    ORB_VK_DEVICE_FUNCTIONS(ORB_VK_DECLARE)
};

template <class T> using VkResultOr = std::expected<T, std::string>;

std::string result_text(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return "VK_SUCCESS";
    case VK_TIMEOUT:
        return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
        return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
        return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FRAGMENTED_POOL:
        return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
        return "VK_ERROR_OUT_OF_POOL_MEMORY";
    default:
        return "VkResult " + std::to_string(static_cast<int>(result));
    }
}

std::unexpected<std::string> failure(const char* what, VkResult result) {
    return std::unexpected(std::string(what) + ": " + result_text(result));
}

// Whether the process runs under a finite data or address-space limit (ulimit -d, ulimit -v):
// only there can an allocation fail outright instead of being overcommitted.
bool under_memory_limit() {
    for (int resource : {RLIMIT_DATA, RLIMIT_AS}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
    }
    return false;
}

// ---- instance -----------------------------------------------------------------------------------

// The loader and one instance on it, released at the end of the owner's scope.
struct VulkanInstance {
    VulkanApi api;
    void* library = nullptr;
    uint32_t version = VK_API_VERSION_1_0;
    VkInstance instance = VK_NULL_HANDLE;

    VulkanInstance() = default;
    VulkanInstance(const VulkanInstance&) = delete;
    VulkanInstance& operator=(const VulkanInstance&) = delete;
    ~VulkanInstance() {
        if (instance != VK_NULL_HANDLE && api.vkDestroyInstance)
            api.vkDestroyInstance(instance, nullptr);
        if (library) dlclose(library);
    }
};

// Opens the loader and creates an instance; false when either is missing.
bool open_instance(VulkanInstance& s) {
    s.library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!s.library) return false;
    VulkanApi& api = s.api;
    api.vkGetInstanceProcAddr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(s.library, "vkGetInstanceProcAddr"));
    if (!api.vkGetInstanceProcAddr) return false;
#define ORB_VK_LOAD_GLOBAL(name)                                                                   \
    api.name = reinterpret_cast<PFN_##name>(api.vkGetInstanceProcAddr(nullptr, #name));
    ORB_VK_GLOBAL_FUNCTIONS(ORB_VK_LOAD_GLOBAL)
    if (!api.vkCreateInstance) return false;

    // 1.1 where the loader offers it, for the allocation-size limit; 1.0 otherwise.
    uint32_t loader_version = VK_API_VERSION_1_0;
    if (api.vkEnumerateInstanceVersion &&
        api.vkEnumerateInstanceVersion(&loader_version) != VK_SUCCESS)
        loader_version = VK_API_VERSION_1_0;
    s.version = loader_version >= VK_API_VERSION_1_1 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_0;

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "gorvane";
    app.pEngineName = "Orbelune stitch";
    app.apiVersion = s.version;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (api.vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
    s.instance = instance;
    keep_driver_libraries_loaded();
#define ORB_VK_LOAD_INSTANCE(name)                                                                 \
    api.name = reinterpret_cast<PFN_##name>(api.vkGetInstanceProcAddr(instance, #name));
    ORB_VK_INSTANCE_FUNCTIONS(ORB_VK_LOAD_INSTANCE)
    // vkGetPhysicalDeviceProperties2 is optional (1.1); everything else must be there.
    return api.vkDestroyInstance && api.vkEnumeratePhysicalDevices &&
           api.vkGetPhysicalDeviceProperties && api.vkGetPhysicalDeviceFeatures &&
           api.vkGetPhysicalDeviceQueueFamilyProperties &&
           api.vkGetPhysicalDeviceMemoryProperties && api.vkCreateDevice && api.vkGetDeviceProcAddr;
}

// The device chosen on the instance.
struct Adapter {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    uint32_t api_version = 0;
};

int type_rank(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 1;
    default:
        return 0;
    }
}

// The device the pass runs on: a discrete GPU before an integrated one, before a virtual one,
// before a CPU implementation; only devices with a compute queue count.
std::optional<Adapter> choose_adapter(const VulkanInstance& s) {
    const VulkanApi& api = s.api;
    uint32_t count = 0;
    if (api.vkEnumeratePhysicalDevices(s.instance, &count, nullptr) != VK_SUCCESS || count == 0)
        return std::nullopt;
    std::vector<VkPhysicalDevice> devices(count);
    const VkResult listed = api.vkEnumeratePhysicalDevices(s.instance, &count, devices.data());
    if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) return std::nullopt;
    devices.resize(count);

    std::optional<Adapter> best;
    int best_rank = -1;
    for (VkPhysicalDevice device : devices) {
        uint32_t families = 0;
        api.vkGetPhysicalDeviceQueueFamilyProperties(device, &families, nullptr);
        std::vector<VkQueueFamilyProperties> props(families);
        api.vkGetPhysicalDeviceQueueFamilyProperties(device, &families, props.data());
        std::optional<uint32_t> compute;
        for (uint32_t i = 0; i < families && !compute; ++i)
            if ((props[i].queueFlags & VK_QUEUE_COMPUTE_BIT) && props[i].queueCount > 0)
                compute = i;
        if (!compute) continue;
        VkPhysicalDeviceProperties properties{};
        api.vkGetPhysicalDeviceProperties(device, &properties);
        const int rank = type_rank(properties.deviceType);
        if (rank > best_rank) {
            best_rank = rank;
            best = Adapter{device, *compute, properties.apiVersion};
        }
    }
    return best;
}

// The device's largest single allocation, when both sides speak Vulkan 1.1.
std::optional<uint64_t> max_allocation_bytes(const VulkanInstance& s, const Adapter& adapter) {
    if (s.version < VK_API_VERSION_1_1 || adapter.api_version < VK_API_VERSION_1_1 ||
        !s.api.vkGetPhysicalDeviceProperties2)
        return std::nullopt;
    VkPhysicalDeviceMaintenance3Properties maintenance{};
    maintenance.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &maintenance;
    s.api.vkGetPhysicalDeviceProperties2(adapter.physical, &properties);
    return maintenance.maxMemoryAllocationSize;
}

// ---- device -------------------------------------------------------------------------------------

// The logical device of one pass and its queue. Released only once the device is idle, so
// nothing it may still use goes away under it.
struct PassDevice {
    const VulkanApi& api;
    PFN_vkDestroyDevice destroy = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkPhysicalDeviceMemoryProperties memory{};

    explicit PassDevice(const VulkanApi& vk) : api(vk) {}
    PassDevice(const PassDevice&) = delete;
    PassDevice& operator=(const PassDevice&) = delete;
    ~PassDevice() {
        if (device == VK_NULL_HANDLE) return;
        if (api.vkDeviceWaitIdle) api.vkDeviceWaitIdle(device);
        destroy(device, nullptr);
    }
};

// The pass's sizes against the device's limits, before any device exists.
VkResultOr<void> check_limits(const VulkanInstance& s, const Adapter& adapter,
                              const StitchPassSource& up, const StitchPassSource& down,
                              const StitchShaderParams& params, const GpuPassOptions& options) {
    VkPhysicalDeviceProperties properties{};
    s.api.vkGetPhysicalDeviceProperties(adapter.physical, &properties);
    const VkPhysicalDeviceLimits& limits = properties.limits;
    const uint64_t storage_limit = options.storage_limit_bytes != 0 ? options.storage_limit_bytes
                                                                    : limits.maxStorageBufferRange;
    const uint64_t output_bytes =
        static_cast<uint64_t>(params.output_width) * params.output_height * 16;
    const uint64_t largest_source_bytes =
        12 * std::max(static_cast<uint64_t>(up.width) * up.height,
                      static_cast<uint64_t>(down.width) * down.height);
    // The inputs are read as texel buffers, whose element count has its own limit.
    const uint64_t largest_source_texels = largest_source_bytes / sizeof(float);
    if (output_bytes > storage_limit || largest_source_bytes > storage_limit ||
        largest_source_texels > limits.maxTexelBufferElements ||
        params.seam_count > limits.maxTexelBufferElements ||
        static_cast<uint64_t>(params.output_width) + params.output_height >
            limits.maxTexelBufferElements)
        return std::unexpected(std::string(kStorageLimit));
    if (std::optional<std::string> refusal =
            device_limit_refusal(limits, max_allocation_bytes(s, adapter)))
        return std::unexpected("Device request refused: " + *refusal);
    return {};
}

VkResultOr<void> open_device(VulkanInstance& s, const Adapter& adapter, PassDevice& out) {
    VulkanApi& api = s.api;
    // Out-of-range reads then stay inside the buffer instead of reaching other memory.
    VkPhysicalDeviceFeatures offered{};
    api.vkGetPhysicalDeviceFeatures(adapter.physical, &offered);
    VkPhysicalDeviceFeatures enabled{};
    enabled.robustBufferAccess = offered.robustBufferAccess;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = adapter.queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.pEnabledFeatures = &enabled;
    VkDevice device = VK_NULL_HANDLE;
    if (VkResult r = api.vkCreateDevice(adapter.physical, &device_info, nullptr, &device);
        r != VK_SUCCESS)
        return failure("Device request refused", r);
    keep_driver_libraries_loaded();
    out.destroy =
        reinterpret_cast<PFN_vkDestroyDevice>(api.vkGetDeviceProcAddr(device, "vkDestroyDevice"));
    // Without its destroy function a device cannot be released; it is left to the process.
    if (!out.destroy)
        return std::unexpected(std::string("Device request refused: no vkDestroyDevice"));
    out.device = device;
#define ORB_VK_LOAD_DEVICE(name)                                                                   \
    api.name = reinterpret_cast<PFN_##name>(api.vkGetDeviceProcAddr(device, #name));               \
    if (!api.name) return std::unexpected(std::string("Device lacks " #name));
    ORB_VK_DEVICE_FUNCTIONS(ORB_VK_LOAD_DEVICE)

    api.vkGetDeviceQueue(device, adapter.queue_family, 0, &out.queue);
    out.queue_family = adapter.queue_family;
    api.vkGetPhysicalDeviceMemoryProperties(adapter.physical, &out.memory);
    return {};
}

// ---- buffers ------------------------------------------------------------------------------------

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkMemoryPropertyFlags flags = 0;
    VkDeviceSize size = 0;
};

void release(const PassDevice& d, Buffer& b) {
    if (b.buffer != VK_NULL_HANDLE) d.api.vkDestroyBuffer(d.device, b.buffer, nullptr);
    if (b.memory != VK_NULL_HANDLE) d.api.vkFreeMemory(d.device, b.memory, nullptr);
    b = Buffer{};
}

// Host-visible memory of a device on the CPU (lavapipe) is fresh anonymous memory, first
// touched by the writers of the inputs and by the shader: 4 KiB per fault is most of what
// writing the reduced sources costs. Its whole 2 MiB blocks are advised as huge pages before
// anything touches them, as our own pixel buffers are. Advice only: memory the kernel cannot
// back that way (a device's aperture) stays as it is, and a failed map just skips the advice.
void advise_huge_pages(const PassDevice& d, const Buffer& b) {
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    if (!(b.flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) || b.size < kHugePage) return;
    void* mapped = nullptr;
    if (d.api.vkMapMemory(d.device, b.memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + b.size) & ~(kHugePage - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    d.api.vkUnmapMemory(d.device, b.memory);
}

// A buffer bound to its own allocation, in the first memory type with `required | preferred`,
// else the first with `required`. What was created before a failure stays in `b` for its owner
// to release.
VkResultOr<void> create_buffer(const PassDevice& d, VkDeviceSize size, VkBufferUsageFlags usage,
                               VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred,
                               Buffer& b) {
    const VulkanApi& api = d.api;
    b.size = size;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = api.vkCreateBuffer(d.device, &info, nullptr, &b.buffer); r != VK_SUCCESS)
        return failure("Could not create a buffer", r);

    VkMemoryRequirements needs{};
    api.vkGetBufferMemoryRequirements(d.device, b.buffer, &needs);
    std::optional<uint32_t> type;
    for (VkMemoryPropertyFlags wanted : {required | preferred, required}) {
        for (uint32_t i = 0; i < d.memory.memoryTypeCount && !type; ++i)
            if ((needs.memoryTypeBits & (1u << i)) &&
                (d.memory.memoryTypes[i].propertyFlags & wanted) == wanted)
                type = i;
        if (type) break;
    }
    if (!type) return std::unexpected(std::string("No memory type suits a buffer of the pass"));
    b.flags = d.memory.memoryTypes[*type].propertyFlags;

    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = *type;
    if (VkResult r = api.vkAllocateMemory(d.device, &alloc, nullptr, &b.memory); r != VK_SUCCESS)
        return failure("Could not allocate buffer memory", r);
    if (VkResult r = api.vkBindBufferMemory(d.device, b.buffer, b.memory, 0); r != VK_SUCCESS)
        return failure("Could not bind buffer memory", r);
    advise_huge_pages(d, b);
    return {};
}

VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize to) {
    return (v + to - 1) / to * to;
}

// Zero-sized buffers are invalid in Vulkan; an empty source still gets a small one.
VkDeviceSize buffer_size(size_t bytes) {
    return std::max<VkDeviceSize>(bytes, 16);
}

// The shader's bindings, in binding order: the inputs (0-2), the output (3), the parameter block
// (4) and the view direction's per-row and per-column terms (5).
enum Binding : uint32_t {
    kUpBinding,
    kDownBinding,
    kProfileBinding,
    kOutputBinding,
    kParamsBinding,
    kViewTermsBinding,
    kBindingCount
};

// The inputs read as texel buffers.
constexpr Binding kTexelInputs[] = {kUpBinding, kDownBinding, kProfileBinding, kViewTermsBinding};

// Every buffer of the pass. `readback` stays empty when the output's memory can be read in place.
struct PassBuffers {
    const PassDevice& device;
    Buffer bound[kBindingCount];
    Buffer readback;

    explicit PassBuffers(const PassDevice& d) : device(d) {}
    PassBuffers(const PassBuffers&) = delete;
    PassBuffers& operator=(const PassBuffers&) = delete;
    ~PassBuffers() {
        release(device, readback);
        for (Buffer& b : bound)
            release(device, b);
    }
    const Buffer& output() const { return bound[kOutputBinding]; }
    // Where the result is read: the output itself, or its copy.
    const Buffer& result() const {
        return readback.buffer != VK_NULL_HANDLE ? readback : bound[kOutputBinding];
    }
};

// What each input buffer receives, in bytes.
struct InputSizes {
    VkDeviceSize bytes[kBindingCount] = {};
};

// One input read as a texel buffer, in device-local memory where the device has it.
VkResultOr<void> create_input_buffer(const PassDevice& d, VkDeviceSize bytes, Buffer& out) {
    return create_buffer(d, buffer_size(bytes),
                         VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                             VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                         0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, out);
}

VkResultOr<void> create_buffers(const PassDevice& d, const InputSizes& sizes,
                                VkDeviceSize output_bytes, const GpuPassOptions& options,
                                PassBuffers& out) {
    constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    for (Binding input : kTexelInputs) {
        // The sources' buffers may have been made and filled ahead of the pass.
        if (out.bound[input].buffer != VK_NULL_HANDLE) continue;
        if (auto ok = create_input_buffer(d, sizes.bytes[input], out.bound[input]); !ok)
            return ok;
    }
    if (auto ok = create_buffer(
            d, output_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
            0, kLocal, out.bound[kOutputBinding]);
        !ok)
        return ok;
    // A device whose output memory the host can read (integrated GPUs, CPU implementations)
    // needs no second buffer and no copy; a discrete GPU's result travels to a host buffer.
    const bool read_in_place =
        (out.output().flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && !options.always_stage;
    if (!read_in_place)
        if (auto ok = create_buffer(d, output_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                    VK_MEMORY_PROPERTY_HOST_CACHED_BIT, out.readback);
            !ok)
            return ok;
    if (auto ok =
            create_buffer(d, sizeof(StitchShaderParams),
                          VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, 0,
                          kLocal, out.bound[kParamsBinding]);
        !ok)
        return ok;
    return {};
}

// ---- upload -------------------------------------------------------------------------------------

// One input of the pass: its bytes are written by `write` into memory the device reads.
struct Upload {
    Binding target;
    VkDeviceSize bytes = 0;
    std::function<void(void*)> write;
    bool staged = false;             // through the staging buffer and a copy on the device
    VkBuffer from = VK_NULL_HANDLE;  // that staging buffer
    VkDeviceSize staging_offset = 0; // where in it
};

// The staging buffer of the inputs that cannot be written in place, and their copies.
struct Staging {
    const PassDevice& device;
    Buffer buffer;

    explicit Staging(const PassDevice& d) : device(d) {}
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { release(device, buffer); }
};

// Runs the writes of `uploads` into one host-visible allocation, each at `offset_of(upload)`.
template <class OffsetOf>
VkResultOr<void> write_host_memory(const PassDevice& d, const Buffer& buffer,
                                   std::span<const Upload> uploads, OffsetOf offset_of) {
    const VulkanApi& api = d.api;
    void* mapped = nullptr;
    if (VkResult r = api.vkMapMemory(d.device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        r != VK_SUCCESS)
        return failure("Could not map an input buffer", r);
    // The caller's writers do not throw by design; unmapping must happen either way.
    for (const Upload& u : uploads)
        if (u.bytes) u.write(static_cast<char*>(mapped) + offset_of(u));
    VkResult flushed = VK_SUCCESS;
    if (!(buffer.flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = buffer.memory;
        range.size = VK_WHOLE_SIZE;
        flushed = api.vkFlushMappedMemoryRanges(d.device, 1, &range);
    }
    api.vkUnmapMemory(d.device, buffer.memory);
    if (flushed != VK_SUCCESS) return failure("Could not flush an input buffer", flushed);
    return {};
}

// Every input sits in device-local memory, which a discrete GPU reads fastest. Where that memory
// is host-visible as well (integrated GPUs, CPU implementations) it is written in place;
// otherwise the bytes travel through one staging buffer and a copy on the device, which the
// recorded commands make (record_and_submit).
VkResultOr<void> upload(const PassDevice& d, const PassBuffers& buffers, std::span<Upload> uploads,
                        const GpuPassOptions& options, Staging& staging) {
    VkDeviceSize staging_size = 0;
    for (Upload& u : uploads) {
        const Buffer& target = buffers.bound[u.target];
        u.staged = options.always_stage || !(target.flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
        if (!u.staged || u.bytes == 0) continue;
        u.staging_offset = align_up(staging_size, 256);
        staging_size = u.staging_offset + u.bytes;
    }
    for (const Upload& u : uploads)
        if (!u.staged)
            if (auto written = write_host_memory(d, buffers.bound[u.target], {&u, 1},
                                                 [](const Upload&) { return VkDeviceSize{0}; });
                !written)
                return written;
    if (staging_size == 0) return {};
    if (auto created = create_buffer(d, staging_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, staging.buffer);
        !created)
        return created;
    std::vector<Upload> staged;
    for (Upload& u : uploads)
        if (u.staged && u.bytes) {
            u.from = staging.buffer.buffer;
            staged.push_back(u);
        }
    return write_host_memory(d, staging.buffer, staged,
                             [](const Upload& u) { return u.staging_offset; });
}

// ---- pipeline -----------------------------------------------------------------------------------

struct StitchPipeline {
    const PassDevice& device;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkShaderModule shader = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;

    explicit StitchPipeline(const PassDevice& d) : device(d) {}
    StitchPipeline(const StitchPipeline&) = delete;
    StitchPipeline& operator=(const StitchPipeline&) = delete;
    ~StitchPipeline() {
        const VulkanApi& api = device.api;
        if (pipeline != VK_NULL_HANDLE) api.vkDestroyPipeline(device.device, pipeline, nullptr);
        if (layout != VK_NULL_HANDLE) api.vkDestroyPipelineLayout(device.device, layout, nullptr);
        if (shader != VK_NULL_HANDLE) api.vkDestroyShaderModule(device.device, shader, nullptr);
        if (set_layout != VK_NULL_HANDLE)
            api.vkDestroyDescriptorSetLayout(device.device, set_layout, nullptr);
    }
};

// The inputs are read-only texel buffers: a software device fetches texels for all the lanes of
// a vector at once, where it loads from a storage buffer lane by lane (lavapipe: half the
// dispatch time).
VkDescriptorType descriptor_type(uint32_t binding) {
    switch (static_cast<Binding>(binding)) {
    case kUpBinding:
    case kDownBinding:
    case kProfileBinding:
    case kViewTermsBinding:
        return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    case kOutputBinding:
    case kBindingCount:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case kParamsBinding:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

// The texel format an input is read in: one float per texel for the sources (R, G, B in turn),
// one profile entry or one view direction term per texel. Every device must offer these formats
// for texel buffers.
VkFormat texel_format(Binding input) {
    switch (input) {
    case kProfileBinding:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case kViewTermsBinding:
        return VK_FORMAT_R32G32_SFLOAT;
    case kUpBinding:
    case kDownBinding:
    case kOutputBinding:
    case kParamsBinding:
    case kBindingCount:
        return VK_FORMAT_R32_SFLOAT;
    }
    return VK_FORMAT_R32_SFLOAT;
}

// The shader compiled for the device. It depends on nothing of the pass (everything the
// solution sets comes in the parameter block), so it is built with the device, and a driver with
// its own shader cache finds it there from one run to the next.
VkResultOr<void> build_pipeline(const PassDevice& d, StitchPipeline& out) {
    const VulkanApi& api = d.api;
    VkDescriptorSetLayoutBinding bindings[kBindingCount]{};
    for (uint32_t i = 0; i < kBindingCount; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = descriptor_type(i);
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout_info.bindingCount = kBindingCount;
    layout_info.pBindings = bindings;
    if (VkResult r =
            api.vkCreateDescriptorSetLayout(d.device, &layout_info, nullptr, &out.set_layout);
        r != VK_SUCCESS)
        return failure("Could not create the bind layout", r);

    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = sizeof(kStitchShader);
    module_info.pCode = kStitchShader;
    if (VkResult r = api.vkCreateShaderModule(d.device, &module_info, nullptr, &out.shader);
        r != VK_SUCCESS)
        return failure("Could not create the stitch shader", r);

    VkPipelineLayoutCreateInfo pipeline_layout_info{};
    pipeline_layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipeline_layout_info.setLayoutCount = 1;
    pipeline_layout_info.pSetLayouts = &out.set_layout;
    if (VkResult r =
            api.vkCreatePipelineLayout(d.device, &pipeline_layout_info, nullptr, &out.layout);
        r != VK_SUCCESS)
        return failure("Could not create the pipeline layout", r);

    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = out.shader;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = out.layout;
    if (VkResult r = api.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &pipeline_info,
                                                  nullptr, &out.pipeline);
        r != VK_SUCCESS)
        return failure("Could not create the compute pipeline", r);
    return {};
}

// ---- bind ---------------------------------------------------------------------------------------

struct StitchBinding {
    const PassDevice& device;
    VkBufferView views[kBindingCount] = {}; // of the texel inputs, by binding
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE; // freed with the pool

    explicit StitchBinding(const PassDevice& d) : device(d) {}
    StitchBinding(const StitchBinding&) = delete;
    StitchBinding& operator=(const StitchBinding&) = delete;
    ~StitchBinding() {
        if (pool != VK_NULL_HANDLE)
            device.api.vkDestroyDescriptorPool(device.device, pool, nullptr);
        for (VkBufferView view : views)
            if (view != VK_NULL_HANDLE) device.api.vkDestroyBufferView(device.device, view, nullptr);
    }
};

// Each binding the whole of its buffer.
VkResultOr<void> bind(const PassDevice& d, const StitchPipeline& pipeline,
                      const PassBuffers& buffers, StitchBinding& out) {
    const VulkanApi& api = d.api;
    for (Binding input : kTexelInputs) {
        VkBufferViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
        view_info.buffer = buffers.bound[input].buffer;
        view_info.format = texel_format(input);
        view_info.range = VK_WHOLE_SIZE;
        if (VkResult r = api.vkCreateBufferView(d.device, &view_info, nullptr, &out.views[input]);
            r != VK_SUCCESS)
            return failure("Could not create a texel view of an input", r);
    }
    const VkDescriptorPoolSize pool_sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, static_cast<uint32_t>(std::size(kTexelInputs))},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 3;
    pool_info.pPoolSizes = pool_sizes;
    if (VkResult r = api.vkCreateDescriptorPool(d.device, &pool_info, nullptr, &out.pool);
        r != VK_SUCCESS)
        return failure("Could not create the descriptor pool", r);

    VkDescriptorSetAllocateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set_info.descriptorPool = out.pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &pipeline.set_layout;
    if (VkResult r = api.vkAllocateDescriptorSets(d.device, &set_info, &out.set); r != VK_SUCCESS)
        return failure("Could not create the bind group", r);
    VkDescriptorBufferInfo buffer_infos[kBindingCount]{};
    VkWriteDescriptorSet writes[kBindingCount]{};
    for (uint32_t i = 0; i < kBindingCount; ++i) {
        buffer_infos[i].buffer = buffers.bound[i].buffer;
        buffer_infos[i].range = VK_WHOLE_SIZE;
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = out.set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = descriptor_type(i);
        if (writes[i].descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)
            writes[i].pTexelBufferView = &out.views[i];
        else
            writes[i].pBufferInfo = &buffer_infos[i];
    }
    api.vkUpdateDescriptorSets(d.device, kBindingCount, writes, 0, nullptr);
    return {};
}

// ---- record and submit --------------------------------------------------------------------------

// The command buffer and fence of the one submission. Once submitted, the device is waited for
// before anything is released.
struct Submission {
    const PassDevice& device;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE; // freed with the pool
    VkFence fence = VK_NULL_HANDLE;
    bool submitted = false;

    explicit Submission(const PassDevice& d) : device(d) {}
    Submission(const Submission&) = delete;
    Submission& operator=(const Submission&) = delete;
    ~Submission() {
        const VulkanApi& api = device.api;
        if (submitted) api.vkDeviceWaitIdle(device.device);
        if (fence != VK_NULL_HANDLE) api.vkDestroyFence(device.device, fence, nullptr);
        if (pool != VK_NULL_HANDLE) api.vkDestroyCommandPool(device.device, pool, nullptr);
    }
};

// Records the staged copies, the dispatch over ⌈W / 8⌉ × ⌈H / 8⌉ workgroups and, where the
// output is not read in place, its copy to the read-back buffer; submits and waits for it.
VkResultOr<void> record_and_submit(const PassDevice& d, const PassBuffers& buffers,
                                   std::span<const Upload> uploads,
                                   const StitchPipeline& pipeline, const StitchBinding& binding,
                                   const StitchShaderParams& params, Submission& out) {
    const VulkanApi& api = d.api;
    VkCommandPoolCreateInfo command_pool_info{};
    command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    command_pool_info.queueFamilyIndex = d.queue_family;
    if (VkResult r = api.vkCreateCommandPool(d.device, &command_pool_info, nullptr, &out.pool);
        r != VK_SUCCESS)
        return failure("Could not create the command pool", r);
    VkCommandBufferAllocateInfo command_info{};
    command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    command_info.commandPool = out.pool;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    if (VkResult r = api.vkAllocateCommandBuffers(d.device, &command_info, &out.commands);
        r != VK_SUCCESS)
        return failure("Could not create the command encoder", r);
    const VkCommandBuffer commands = out.commands;

    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = api.vkBeginCommandBuffer(commands, &begin); r != VK_SUCCESS)
        return failure("Could not begin recording", r);
    auto memory_barrier = [&](VkPipelineStageFlags from, VkAccessFlags written,
                              VkPipelineStageFlags to, VkAccessFlags read) {
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = written;
        barrier.dstAccessMask = read;
        api.vkCmdPipelineBarrier(commands, from, to, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    };
    bool copied = false;
    for (const Upload& u : uploads) {
        if (!u.staged || !u.bytes) continue;
        const VkBufferCopy region{u.staging_offset, 0, u.bytes};
        api.vkCmdCopyBuffer(commands, u.from, buffers.bound[u.target].buffer, 1, &region);
        copied = true;
    }
    if (copied)
        memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_UNIFORM_READ_BIT);
    api.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    api.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1,
                                &binding.set, 0, nullptr);
    api.vkCmdDispatch(commands, (params.output_width + 7) / 8, (params.output_height + 7) / 8, 1);
    if (buffers.readback.buffer != VK_NULL_HANDLE) {
        memory_barrier(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        const VkBufferCopy whole{0, 0, buffers.output().size};
        api.vkCmdCopyBuffer(commands, buffers.output().buffer, buffers.readback.buffer, 1, &whole);
        memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    } else {
        memory_barrier(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    }
    if (VkResult r = api.vkEndCommandBuffer(commands); r != VK_SUCCESS)
        return failure("Could not finish recording", r);

    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (VkResult r = api.vkCreateFence(d.device, &fence_info, nullptr, &out.fence); r != VK_SUCCESS)
        return failure("Could not create a fence", r);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    if (VkResult r = api.vkQueueSubmit(d.queue, 1, &submit, out.fence); r != VK_SUCCESS)
        return failure("Could not submit the pass", r);
    out.submitted = true;
    if (VkResult r = api.vkWaitForFences(d.device, 1, &out.fence, VK_TRUE, UINT64_MAX);
        r != VK_SUCCESS)
        return failure("The pass did not complete", r);
    return {};
}

// ---- read back ----------------------------------------------------------------------------------

VkResultOr<void> read_back(const PassDevice& d, const Buffer& result, VkDeviceSize bytes,
                           const std::function<void(std::span<const float>)>& read) {
    const VulkanApi& api = d.api;
    void* mapped = nullptr;
    if (VkResult r = api.vkMapMemory(d.device, result.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        r != VK_SUCCESS)
        return failure("Could not map the read-back buffer", r);
    if (!(result.flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = result.memory;
        range.size = VK_WHOLE_SIZE;
        if (VkResult r = api.vkInvalidateMappedMemoryRanges(d.device, 1, &range); r != VK_SUCCESS) {
            api.vkUnmapMemory(d.device, result.memory);
            return failure("Could not read the read-back buffer", r);
        }
    }
    // The reader does not throw by design; unmapping must happen either way.
    read({static_cast<const float*>(mapped), static_cast<size_t>(bytes / sizeof(float))});
    api.vkUnmapMemory(d.device, result.memory);
    return {};
}

// ---- the pass -----------------------------------------------------------------------------------

// Each step owns what it creates; the owners are declared in step order, so they are released in
// reverse: the submission first (after the device is idle), the instance last.
} // namespace

// The instance and the device of one pass, opened ahead of it. Members are released in reverse:
// the device (once idle) before the instance.
struct GpuDevice {
    GpuPassOptions options;
    VulkanInstance instance;
    std::optional<Adapter> adapter; // none: no instance, or no device with a compute queue
    PassDevice device{instance.api};
    StitchPipeline pipeline{device}; // released before the device
    std::string not_entered;         // why the driver was not entered at all
    std::string refusal;             // why the device did not open, when the adapter exists
    std::string pipeline_refusal;    // why the pipeline was not built on the opened device
    double instance_ms = 0.0;
    double device_ms = 0.0;
    double pipeline_ms = 0.0;
    // The pass's buffers, the sources' among them when they were reduced into the device's
    // memory ahead of the pass (stage_gpu_sources); released before the device.
    PassBuffers buffers{device};
    Staging sources_staging{device};
    std::vector<Upload> staged_sources; // empty: the pass writes the sources itself
    std::string sources_failure;        // why staging them failed
    double sources_ms = 0.0;
};

namespace {

std::atomic<uint32_t> g_open_devices{0};

// The pass proper, on an opened device. The answers come in the order a pass that opens its own
// device gives them: no adapter, then the size check against the adapter, then a refused device.
VkResultOr<GpuPassTimes> run_pass(GpuDevice& opened, const StitchPassSource& up,
                                  const StitchPassSource& down, const StitchShaderParams& params,
                                  std::span<const SeamProfileEntry> profile,
                                  const std::function<void(std::span<const float>)>& read) {
    if (!opened.not_entered.empty()) return std::unexpected(opened.not_entered);
    if (!opened.adapter) return std::unexpected(std::string(kNoAdapter));
    if (auto ok = check_limits(opened.instance, *opened.adapter, up, down, params, opened.options);
        !ok)
        return std::unexpected(ok.error());
    if (!opened.refusal.empty()) return std::unexpected(opened.refusal);
    const PassDevice& device = opened.device;

    StepClock clock;
    GpuPassTimes times;
    times.instance_ms = opened.instance_ms;
    times.device_ms = opened.device_ms;
    times.pipeline_ms = opened.pipeline_ms;
    StitchShaderParams block = params;
    set_shader_trigonometry(block);
    Upload uploads[] = {
        {kUpBinding, 12 * static_cast<VkDeviceSize>(up.width) * up.height,
         [&up](void* out) { up.write(static_cast<float*>(out)); }},
        {kDownBinding, 12 * static_cast<VkDeviceSize>(down.width) * down.height,
         [&down](void* out) { down.write(static_cast<float*>(out)); }},
        {kProfileBinding, profile.size_bytes(),
         [profile](void* out) { std::memcpy(out, profile.data(), profile.size_bytes()); }},
        {kParamsBinding, sizeof(StitchShaderParams),
         [&block](void* out) { std::memcpy(out, &block, sizeof block); }},
        {kViewTermsBinding,
         sizeof(ViewDirectionTerm) *
             (static_cast<VkDeviceSize>(params.output_width) + params.output_height),
         [&params](void* out) {
             write_view_direction_terms(params.output_width, params.output_height,
                                        static_cast<ViewDirectionTerm*>(out));
         }},
    };
    InputSizes sizes;
    for (const Upload& u : uploads)
        sizes.bytes[u.target] = u.bytes;
    const VkDeviceSize output_bytes =
        static_cast<VkDeviceSize>(params.output_width) * params.output_height * 16;

    // A failure while reducing the sources ahead is answered where making their buffers and
    // writing them would have failed.
    if (!opened.sources_failure.empty()) return std::unexpected(opened.sources_failure);
    PassBuffers& buffers = opened.buffers;
    const bool sources_ahead = !opened.staged_sources.empty();
    if (sources_ahead) {
        // Staged for this pass's sources: same sizes, so the same bytes.
        if (opened.staged_sources[0].bytes != uploads[0].bytes ||
            opened.staged_sources[1].bytes != uploads[1].bytes)
            return std::unexpected(std::string("GPU pass failed: sources staged at other sizes"));
        times.sources_ahead_ms = opened.sources_ms;
    }
    if (auto ok = create_buffers(device, sizes, output_bytes, opened.options, buffers); !ok)
        return std::unexpected(ok.error());
    times.buffers_ms = clock.lap();
    // The pipeline was built with the device; a failure there is answered at its place in the
    // pass, after the buffers, as when the pass built it itself.
    if (!opened.pipeline_refusal.empty()) return std::unexpected(opened.pipeline_refusal);
    const StitchPipeline& pipeline = opened.pipeline;
    Staging staging(device);
    const std::span<Upload> own = sources_ahead ? std::span<Upload>(uploads).subspan(2) : uploads;
    if (auto ok = upload(device, buffers, own, opened.options, staging); !ok)
        return std::unexpected(ok.error());
    times.upload_ms = clock.lap();
    std::vector<Upload> recorded(own.begin(), own.end());
    if (sources_ahead)
        recorded.insert(recorded.end(), opened.staged_sources.begin(), opened.staged_sources.end());
    StitchBinding binding(device);
    if (auto ok = bind(device, pipeline, buffers, binding); !ok) return std::unexpected(ok.error());
    times.bind_ms = clock.lap();
    Submission submission(device);
    if (auto ok = record_and_submit(device, buffers, recorded, pipeline, binding, params,
                                    submission);
        !ok)
        return std::unexpected(ok.error());
    times.dispatch_ms = clock.lap();
    if (auto ok = read_back(device, buffers.result(), output_bytes, read); !ok)
        return std::unexpected(ok.error());
    times.read_back_ms = clock.lap();
    return times;
}

// Makes the sources' buffers on the opened device and writes them, as the pass would.
VkResultOr<void> stage_sources(GpuDevice& opened, const StitchPassSource& up,
                               const StitchPassSource& down) {
    StepClock clock;
    std::vector<Upload> uploads = {
        {kUpBinding, 12 * static_cast<VkDeviceSize>(up.width) * up.height,
         [&up](void* out) { up.write(static_cast<float*>(out)); }},
        {kDownBinding, 12 * static_cast<VkDeviceSize>(down.width) * down.height,
         [&down](void* out) { down.write(static_cast<float*>(out)); }},
    };
    for (const Upload& u : uploads)
        if (auto ok = create_input_buffer(opened.device, u.bytes, opened.buffers.bound[u.target]);
            !ok)
            return ok;
    if (auto ok =
            upload(opened.device, opened.buffers, uploads, opened.options, opened.sources_staging);
        !ok)
        return ok;
    // The writers refer to the caller's sources, which may be gone by the pass.
    for (Upload& u : uploads)
        u.write = nullptr;
    opened.staged_sources = std::move(uploads);
    opened.sources_ms = clock.lap();
    return {};
}

} // namespace

void GpuDeviceRelease::operator()(GpuDevice* device) const noexcept {
    if (!device) return;
    delete device;
    g_open_devices.fetch_sub(1);
}

GpuDeviceHandle open_gpu_device(const GpuPassOptions& options) {
    try {
        GpuDeviceHandle opened(new GpuDevice);
        g_open_devices.fetch_add(1);
        opened->options = options;
        // A driver's own failure path is not safe when an allocation fails inside it: under a
        // data limit lavapipe's vkCreateDevice double-frees or faults once the decode beside it
        // has taken the room, and nothing is left that could answer. So under a finite limit
        // the driver is not entered at all (no loader, instance or device); the pass answers
        // why and the preview renders on the CPU, where running out is our own to answer.
        // Opening the device first would not do: it then runs out itself under a small limit,
        // and its pass still allocates beside the optimiser under a larger one.
        if (under_memory_limit()) {
            opened->not_entered = kMemoryLimit;
            return opened;
        }
        StepClock clock;
        if (open_instance(opened->instance)) opened->adapter = choose_adapter(opened->instance);
        opened->instance_ms = clock.lap();
        if (opened->adapter)
            if (auto ok = open_device(opened->instance, *opened->adapter, opened->device); !ok)
                opened->refusal = ok.error();
        opened->device_ms = clock.lap();
        if (opened->adapter && opened->refusal.empty())
            if (auto ok = build_pipeline(opened->device, opened->pipeline); !ok)
                opened->pipeline_refusal = ok.error();
        opened->pipeline_ms = clock.lap();
        return opened;
    } catch (...) {
        // Out of memory while opening: the handle (if any) is gone, and a pass on null fails.
        return nullptr;
    }
}

uint32_t open_gpu_devices_for_testing() {
    return g_open_devices.load();
}

std::string probe_gpu() {
    // The same rule as open_gpu_device: where the pass would not enter the driver, the answer is
    // the CPU the previews will render on.
    if (under_memory_limit()) return "cpu";
    try {
        VulkanInstance instance;
        if (!open_instance(instance)) return "cpu";
        return choose_adapter(instance) ? "vulkan" : "cpu";
    } catch (...) {
        return "cpu";
    }
}

WorkerResult<GpuPassTimes>
run_stitch_pass(GpuDevice* device, const StitchPassSource& up, const StitchPassSource& down,
                const StitchShaderParams& params, std::span<const SeamProfileEntry> profile,
                const std::function<void(std::span<const float>)>& read) {
    if (!device) return std::unexpected(gpu_unavailable("GPU pass failed: no device"));
    if (!up.write || !down.write || params.up_width != up.width || params.up_height != up.height ||
        params.down_width != down.width || params.down_height != down.height)
        return std::unexpected(gpu_unavailable("source sizes do not match the parameters"));
    if (params.seam_count == 0 || params.seam_count != profile.size())
        return std::unexpected(gpu_unavailable("the seam profile does not match the parameters"));
    if (params.output_width == 0 || params.output_height == 0 || params.output_width > 65535 * 8 ||
        params.output_height > 65535 * 8)
        return std::unexpected(gpu_unavailable("unsupported preview size"));
    // Every failure, thrown or returned, leaves as GpuUnavailable so the caller renders on the CPU.
    try {
        VkResultOr<GpuPassTimes> ran = run_pass(*device, up, down, params, profile, read);
        if (!ran) return std::unexpected(gpu_unavailable(ran.error()));
        return *ran;
    } catch (const std::exception& e) {
        return std::unexpected(gpu_unavailable(std::string("GPU pass failed: ") + e.what()));
    } catch (...) {
        return std::unexpected(gpu_unavailable("GPU pass failed"));
    }
}

void stage_gpu_sources(GpuDevice* device, const StitchPassSource& up,
                       const StitchPassSource& down) {
    // Nothing to stage on: the pass answers why. Staged once only.
    if (!device || !device->adapter || !device->refusal.empty() || !up.write || !down.write ||
        !device->staged_sources.empty() || !device->sources_failure.empty())
        return;
    auto forget = [device](std::string why) {
        release(device->device, device->buffers.bound[kUpBinding]);
        release(device->device, device->buffers.bound[kDownBinding]);
        release(device->device, device->sources_staging.buffer);
        device->staged_sources.clear();
        device->sources_failure = std::move(why);
    };
    try {
        if (auto ok = stage_sources(*device, up, down); !ok) forget(ok.error());
    } catch (const std::exception& e) {
        forget(std::string("GPU pass failed: ") + e.what());
    } catch (...) {
        forget("GPU pass failed");
    }
}
