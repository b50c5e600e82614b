#include "gpu/gpu.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <link.h>
#include <sanitizer/lsan_interface.h>
#endif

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

std::atomic<uint64_t> g_storage_limit_for_testing{0};
std::atomic<bool> g_always_stage_for_testing{false};

// Some drivers (lavapipe among them) keep small allocations for good, some of them made on
// their own threads, and are unloaded before the leak checker looks, leaving reports it cannot
// even attribute. Sanitizer builds therefore keep every library the driver brought in loaded
// until the process ends and do not report the driver's own leaks; allocations made on this
// thread while the graphics interface runs are not counted either. Everything of ours in the
// pass is released by RAII whatever the build.
#if defined(__SANITIZE_ADDRESS__)
struct DriverLeaksIgnored {
    DriverLeaksIgnored() { __lsan_disable(); }
    ~DriverLeaksIgnored() { __lsan_enable(); }
};

void keep_driver_libraries_loaded() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && info->dlpi_name[0])
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    for (const std::string& name : names)
        dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#else
struct DriverLeaksIgnored {};
void keep_driver_libraries_loaded() {}
#endif
} // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan_\nleak:libLLVM\n";
}
// The list of used suppressions would otherwise land on the worker's standard error.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif

namespace {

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

// Release steps, run in reverse order of registration when the pass ends in any way.
class CleanupStack {
  public:
    CleanupStack() { steps_.reserve(64); }
    CleanupStack(const CleanupStack&) = delete;
    CleanupStack& operator=(const CleanupStack&) = delete;
    ~CleanupStack() {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
            (*it)();
    }
    void push(std::function<void()> step) { steps_.push_back(std::move(step)); }

  private:
    std::vector<std::function<void()>> steps_;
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

// The loader, one instance and the device chosen on it.
struct Adapter {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    uint32_t api_version = 0;
};

struct VulkanSession {
    VulkanApi api;
    CleanupStack cleanup;
    uint32_t instance_version = VK_API_VERSION_1_0;
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
};

// Opens the loader and creates an instance; false when either is missing.
bool open_instance(VulkanSession& s) {
    void* library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    s.cleanup.push([library] { dlclose(library); });
    s.api.vkGetInstanceProcAddr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    if (!s.api.vkGetInstanceProcAddr) return false;
    VulkanApi& api = s.api;
#define ORB_VK_LOAD_GLOBAL(name)                                                                   \
    api.name = reinterpret_cast<PFN_##name>(api.vkGetInstanceProcAddr(nullptr, #name));
    ORB_VK_GLOBAL_FUNCTIONS(ORB_VK_LOAD_GLOBAL)
    if (!api.vkCreateInstance) return false;

    // 1.1 where the loader offers it, for the allocation-size limit; 1.0 otherwise.
    uint32_t loader_version = VK_API_VERSION_1_0;
    if (api.vkEnumerateInstanceVersion &&
        api.vkEnumerateInstanceVersion(&loader_version) != VK_SUCCESS)
        loader_version = VK_API_VERSION_1_0;
    s.instance_version =
        loader_version >= VK_API_VERSION_1_1 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_0;

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "gorvane";
    app.pEngineName = "Orbelune stitch";
    app.apiVersion = s.instance_version;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    if (api.vkCreateInstance(&info, nullptr, &s.instance) != VK_SUCCESS) return false;
    keep_driver_libraries_loaded();
    VkInstance instance = s.instance;
    s.cleanup.push([&api, instance] {
        if (api.vkDestroyInstance) api.vkDestroyInstance(instance, nullptr);
    });
#define ORB_VK_LOAD_INSTANCE(name)                                                                 \
    api.name = reinterpret_cast<PFN_##name>(api.vkGetInstanceProcAddr(instance, #name));
    ORB_VK_INSTANCE_FUNCTIONS(ORB_VK_LOAD_INSTANCE)
    // vkGetPhysicalDeviceProperties2 is optional (1.1); everything else must be there.
    return api.vkDestroyInstance && api.vkEnumeratePhysicalDevices &&
           api.vkGetPhysicalDeviceProperties && api.vkGetPhysicalDeviceFeatures &&
           api.vkGetPhysicalDeviceQueueFamilyProperties &&
           api.vkGetPhysicalDeviceMemoryProperties && api.vkCreateDevice && api.vkGetDeviceProcAddr;
}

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
std::optional<Adapter> choose_adapter(VulkanSession& s) {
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
std::optional<uint64_t> max_allocation_bytes(const VulkanSession& s, const Adapter& adapter) {
    if (s.instance_version < VK_API_VERSION_1_1 || adapter.api_version < VK_API_VERSION_1_1 ||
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

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkMemoryPropertyFlags flags = 0;
    VkDeviceSize size = 0;
};

// A buffer bound to its own allocation, in the first memory type with `required | preferred`,
// else the first with `required`.
VkResultOr<Buffer> create_buffer(VulkanSession& s, const VkPhysicalDeviceMemoryProperties& memory,
                                 VkDeviceSize size, VkBufferUsageFlags usage,
                                 VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
    const VulkanApi& api = s.api;
    const VkDevice device = s.device;
    Buffer b;
    b.size = size;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = api.vkCreateBuffer(device, &info, nullptr, &b.buffer); r != VK_SUCCESS)
        return failure("Could not create a buffer", r);
    const VkBuffer buffer = b.buffer;
    s.cleanup.push([&api, device, buffer] { api.vkDestroyBuffer(device, buffer, nullptr); });

    VkMemoryRequirements needs{};
    api.vkGetBufferMemoryRequirements(device, b.buffer, &needs);
    std::optional<uint32_t> type;
    for (VkMemoryPropertyFlags wanted : {required | preferred, required}) {
        for (uint32_t i = 0; i < memory.memoryTypeCount && !type; ++i)
            if ((needs.memoryTypeBits & (1u << i)) &&
                (memory.memoryTypes[i].propertyFlags & wanted) == wanted)
                type = i;
        if (type) break;
    }
    if (!type) return std::unexpected(std::string("No memory type suits a buffer of the pass"));
    b.flags = memory.memoryTypes[*type].propertyFlags;

    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = *type;
    if (VkResult r = api.vkAllocateMemory(device, &alloc, nullptr, &b.memory); r != VK_SUCCESS)
        return failure("Could not allocate buffer memory", r);
    const VkDeviceMemory allocation = b.memory;
    s.cleanup.push([&api, device, allocation] { api.vkFreeMemory(device, allocation, nullptr); });
    if (VkResult r = api.vkBindBufferMemory(device, b.buffer, b.memory, 0); r != VK_SUCCESS)
        return failure("Could not bind buffer memory", r);
    return b;
}

VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize to) {
    return (v + to - 1) / to * to;
}

// Zero-sized buffers are invalid in Vulkan; an empty source still gets a small one.
VkDeviceSize buffer_size(size_t bytes) {
    return std::max<VkDeviceSize>(bytes, 16);
}

// One input of the pass and how it reaches its device buffer.
struct Upload {
    const void* data;
    size_t bytes;
    const Buffer* target;
    bool staged = false;             // through the staging buffer and a copy on the device
    VkDeviceSize staging_offset = 0; // where in the staging buffer
};

// Writes the uploads at their offsets into one host-visible allocation.
VkResultOr<void> write_host_memory(const VulkanSession& s, const Buffer& buffer,
                                   std::span<const Upload> uploads, bool at_staging_offsets) {
    const VulkanApi& api = s.api;
    void* mapped = nullptr;
    if (VkResult r = api.vkMapMemory(s.device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        r != VK_SUCCESS)
        return failure("Could not map an input buffer", r);
    for (const Upload& u : uploads)
        if (u.bytes)
            std::memcpy(static_cast<char*>(mapped) + (at_staging_offsets ? u.staging_offset : 0),
                        u.data, u.bytes);
    VkResult flushed = VK_SUCCESS;
    if (!(buffer.flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = buffer.memory;
        range.size = VK_WHOLE_SIZE;
        flushed = api.vkFlushMappedMemoryRanges(s.device, 1, &range);
    }
    api.vkUnmapMemory(s.device, buffer.memory);
    if (flushed != VK_SUCCESS) return failure("Could not flush an input buffer", flushed);
    return {};
}

VkResultOr<std::vector<float>> run_pass(const LinearImage& up, const LinearImage& down,
                                        const Params& params,
                                        std::span<const SeamProfileEntry> profile) {
    VulkanSession s;
    if (!open_instance(s)) return std::unexpected(std::string(kNoAdapter));
    const std::optional<Adapter> adapter = choose_adapter(s);
    if (!adapter) return std::unexpected(std::string(kNoAdapter));
    VulkanApi& api = s.api;

    VkPhysicalDeviceProperties properties{};
    api.vkGetPhysicalDeviceProperties(adapter->physical, &properties);
    const VkPhysicalDeviceLimits& limits = properties.limits;

    // Size check against the device's storage-buffer binding limit, before any device exists.
    const uint64_t injected = g_storage_limit_for_testing.load();
    const uint64_t storage_limit = injected != 0 ? injected : limits.maxStorageBufferRange;
    const uint64_t output_bytes =
        static_cast<uint64_t>(params.output_width) * params.output_height * 16;
    const uint64_t largest_source_bytes =
        4 * static_cast<uint64_t>(std::max(up.pixels.size(), down.pixels.size()));
    if (output_bytes > storage_limit || largest_source_bytes > storage_limit)
        return std::unexpected(std::string(kStorageLimit));

    if (std::optional<std::string> refusal =
            device_limit_refusal(limits, max_allocation_bytes(s, *adapter)))
        return std::unexpected("Device request refused: " + *refusal);

    // Out-of-range reads then stay inside the buffer instead of reaching other memory.
    VkPhysicalDeviceFeatures offered{};
    api.vkGetPhysicalDeviceFeatures(adapter->physical, &offered);
    VkPhysicalDeviceFeatures enabled{};
    enabled.robustBufferAccess = offered.robustBufferAccess;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = adapter->queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.pEnabledFeatures = &enabled;
    if (VkResult r = api.vkCreateDevice(adapter->physical, &device_info, nullptr, &s.device);
        r != VK_SUCCESS)
        return failure("Device request refused", r);
    const VkDevice device = s.device;
    keep_driver_libraries_loaded();
    {
        const auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(
            api.vkGetDeviceProcAddr(device, "vkDestroyDevice"));
        if (!destroy)
            return std::unexpected(std::string("Device request refused: no vkDestroyDevice"));
        s.cleanup.push([destroy, device] { destroy(device, nullptr); });
    }
#define ORB_VK_LOAD_DEVICE(name)                                                                   \
    api.name = reinterpret_cast<PFN_##name>(api.vkGetDeviceProcAddr(device, #name));               \
    if (!api.name) return std::unexpected(std::string("Device lacks " #name));
    ORB_VK_DEVICE_FUNCTIONS(ORB_VK_LOAD_DEVICE)

    VkQueue queue = VK_NULL_HANDLE;
    api.vkGetDeviceQueue(device, adapter->queue_family, 0, &queue);
    VkPhysicalDeviceMemoryProperties memory{};
    api.vkGetPhysicalDeviceMemoryProperties(adapter->physical, &memory);

    const size_t up_bytes = up.pixels.size() * sizeof(float);
    const size_t down_bytes = down.pixels.size() * sizeof(float);
    const size_t profile_bytes = profile.size_bytes();
    const VkDeviceSize output_size = output_bytes;

    constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkBufferUsageFlags kStorageIn =
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

    auto up_buffer = create_buffer(s, memory, buffer_size(up_bytes), kStorageIn, 0, kLocal);
    if (!up_buffer) return std::unexpected(up_buffer.error());
    auto down_buffer = create_buffer(s, memory, buffer_size(down_bytes), kStorageIn, 0, kLocal);
    if (!down_buffer) return std::unexpected(down_buffer.error());
    auto profile_buffer =
        create_buffer(s, memory, buffer_size(profile_bytes), kStorageIn, 0, kLocal);
    if (!profile_buffer) return std::unexpected(profile_buffer.error());
    auto output_buffer = create_buffer(
        s, memory, output_size,
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, kLocal);
    if (!output_buffer) return std::unexpected(output_buffer.error());
    auto readback_buffer =
        create_buffer(s, memory, output_size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (!readback_buffer) return std::unexpected(readback_buffer.error());
    auto params_buffer = create_buffer(
        s, memory, sizeof(Params),
        VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, 0, kLocal);
    if (!params_buffer) return std::unexpected(params_buffer.error());

    // Every input sits in device-local memory, which a discrete GPU reads fastest. Where that
    // memory is host-visible as well (integrated GPUs, CPU implementations) it is written in
    // place; otherwise the bytes travel through one staging buffer and a copy on the device.
    Upload uploads[] = {
        {up.pixels.data(), up_bytes, &*up_buffer},
        {down.pixels.data(), down_bytes, &*down_buffer},
        {profile.data(), profile_bytes, &*profile_buffer},
        {&params, sizeof(Params), &*params_buffer},
    };
    const bool always_stage = g_always_stage_for_testing.load();
    VkDeviceSize staging_size = 0;
    for (Upload& u : uploads) {
        u.staged = always_stage || !(u.target->flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
        if (!u.staged || u.bytes == 0) continue;
        u.staging_offset = align_up(staging_size, 256);
        staging_size = u.staging_offset + u.bytes;
    }
    for (const Upload& u : uploads)
        if (!u.staged)
            if (auto written = write_host_memory(s, *u.target, {&u, 1}, false); !written)
                return std::unexpected(written.error());
    std::optional<Buffer> staging;
    if (staging_size > 0) {
        auto created = create_buffer(s, memory, staging_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (!created) return std::unexpected(created.error());
        staging = *created;
        std::vector<Upload> staged;
        for (const Upload& u : uploads)
            if (u.staged && u.bytes) staged.push_back(u);
        if (auto written = write_host_memory(s, *staging, staged, true); !written)
            return std::unexpected(written.error());
    }

    // Bindings 0-2 read-only storage, 3 read-write storage, 4 the uniform block.
    VkDescriptorSetLayoutBinding bindings[5]{};
    for (uint32_t i = 0; i < 5; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType =
            i == 4 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout_info.bindingCount = 5;
    layout_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    if (VkResult r = api.vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &set_layout);
        r != VK_SUCCESS)
        return failure("Could not create the bind layout", r);
    s.cleanup.push([&api, device, set_layout] {
        api.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    });

    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = sizeof(kStitchShader);
    module_info.pCode = kStitchShader;
    VkShaderModule shader = VK_NULL_HANDLE;
    if (VkResult r = api.vkCreateShaderModule(device, &module_info, nullptr, &shader);
        r != VK_SUCCESS)
        return failure("Could not create the stitch shader", r);
    s.cleanup.push([&api, device, shader] { api.vkDestroyShaderModule(device, shader, nullptr); });

    VkPipelineLayoutCreateInfo pipeline_layout_info{};
    pipeline_layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipeline_layout_info.setLayoutCount = 1;
    pipeline_layout_info.pSetLayouts = &set_layout;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    if (VkResult r =
            api.vkCreatePipelineLayout(device, &pipeline_layout_info, nullptr, &pipeline_layout);
        r != VK_SUCCESS)
        return failure("Could not create the pipeline layout", r);
    s.cleanup.push([&api, device, pipeline_layout] {
        api.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    });

    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = shader;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (VkResult r = api.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info,
                                                  nullptr, &pipeline);
        r != VK_SUCCESS)
        return failure("Could not create the compute pipeline", r);
    s.cleanup.push([&api, device, pipeline] { api.vkDestroyPipeline(device, pipeline, nullptr); });

    const VkDescriptorPoolSize pool_sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4},
                                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = pool_sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (VkResult r = api.vkCreateDescriptorPool(device, &pool_info, nullptr, &pool);
        r != VK_SUCCESS)
        return failure("Could not create the descriptor pool", r);
    s.cleanup.push([&api, device, pool] { api.vkDestroyDescriptorPool(device, pool, nullptr); });

    VkDescriptorSetAllocateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set_info.descriptorPool = pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (VkResult r = api.vkAllocateDescriptorSets(device, &set_info, &set); r != VK_SUCCESS)
        return failure("Could not create the bind group", r);
    const VkBuffer bound[5] = {up_buffer->buffer, down_buffer->buffer, profile_buffer->buffer,
                               output_buffer->buffer, params_buffer->buffer};
    VkDescriptorBufferInfo buffer_infos[5]{};
    VkWriteDescriptorSet writes[5]{};
    for (uint32_t i = 0; i < 5; ++i) {
        buffer_infos[i].buffer = bound[i];
        buffer_infos[i].range = VK_WHOLE_SIZE;
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = bindings[i].descriptorType;
        writes[i].pBufferInfo = &buffer_infos[i];
    }
    api.vkUpdateDescriptorSets(device, 5, writes, 0, nullptr);

    VkCommandPoolCreateInfo command_pool_info{};
    command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    command_pool_info.queueFamilyIndex = adapter->queue_family;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    if (VkResult r = api.vkCreateCommandPool(device, &command_pool_info, nullptr, &command_pool);
        r != VK_SUCCESS)
        return failure("Could not create the command pool", r);
    s.cleanup.push(
        [&api, device, command_pool] { api.vkDestroyCommandPool(device, command_pool, nullptr); });
    VkCommandBufferAllocateInfo command_info{};
    command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    command_info.commandPool = command_pool;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    if (VkResult r = api.vkAllocateCommandBuffers(device, &command_info, &commands);
        r != VK_SUCCESS)
        return failure("Could not create the command encoder", r);

    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = api.vkBeginCommandBuffer(commands, &begin); r != VK_SUCCESS)
        return failure("Could not begin recording", r);
    for (const Upload& u : uploads) {
        if (!u.staged || !u.bytes) continue;
        const VkBufferCopy region{u.staging_offset, 0, u.bytes};
        api.vkCmdCopyBuffer(commands, staging->buffer, u.target->buffer, 1, &region);
    }
    auto memory_barrier = [&](VkPipelineStageFlags from, VkAccessFlags written,
                              VkPipelineStageFlags to, VkAccessFlags read) {
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = written;
        barrier.dstAccessMask = read;
        api.vkCmdPipelineBarrier(commands, from, to, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    };
    memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_UNIFORM_READ_BIT);
    api.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    api.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1,
                                &set, 0, nullptr);
    api.vkCmdDispatch(commands, (params.output_width + 7) / 8, (params.output_height + 7) / 8, 1);
    memory_barrier(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    const VkBufferCopy whole{0, 0, output_size};
    api.vkCmdCopyBuffer(commands, output_buffer->buffer, readback_buffer->buffer, 1, &whole);
    memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    if (VkResult r = api.vkEndCommandBuffer(commands); r != VK_SUCCESS)
        return failure("Could not finish recording", r);

    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (VkResult r = api.vkCreateFence(device, &fence_info, nullptr, &fence); r != VK_SUCCESS)
        return failure("Could not create a fence", r);
    s.cleanup.push([&api, device, fence] { api.vkDestroyFence(device, fence, nullptr); });

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    if (VkResult r = api.vkQueueSubmit(queue, 1, &submit, fence); r != VK_SUCCESS)
        return failure("Could not submit the pass", r);
    // Whatever happens next, nothing is released while the device may still use it.
    s.cleanup.push([&api, device] { api.vkDeviceWaitIdle(device); });
    if (VkResult r = api.vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX); r != VK_SUCCESS)
        return failure("The pass did not complete", r);

    void* mapped = nullptr;
    if (VkResult r = api.vkMapMemory(device, readback_buffer->memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        r != VK_SUCCESS)
        return failure("Could not map the read-back buffer", r);
    if (!(readback_buffer->flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = readback_buffer->memory;
        range.size = VK_WHOLE_SIZE;
        if (VkResult r = api.vkInvalidateMappedMemoryRanges(device, 1, &range); r != VK_SUCCESS) {
            api.vkUnmapMemory(device, readback_buffer->memory);
            return failure("Could not read the read-back buffer", r);
        }
    }
    std::vector<float> linear(static_cast<size_t>(output_size / sizeof(float)));
    std::memcpy(linear.data(), mapped, output_size);
    api.vkUnmapMemory(device, readback_buffer->memory);
    return linear;
}

} // namespace

std::string probe_gpu() {
    try {
        [[maybe_unused]] const DriverLeaksIgnored ignored;
        VulkanSession s;
        if (!open_instance(s)) return "cpu";
        return choose_adapter(s) ? "vulkan" : "cpu";
    } catch (...) {
        return "cpu";
    }
}

WorkerResult<std::vector<float>> run_stitch_pass(const LinearImage& up, const LinearImage& down,
                                                 const Params& params,
                                                 std::span<const SeamProfileEntry> profile) {
    auto source_fits = [](const LinearImage& image, uint32_t width, uint32_t height) {
        return image.width == width && image.height == height &&
               image.pixels.size() == static_cast<size_t>(width) * height * 3;
    };
    if (!source_fits(up, params.up_width, params.up_height) ||
        !source_fits(down, params.down_width, params.down_height))
        return std::unexpected(gpu_unavailable("source sizes do not match the parameters"));
    if (params.seam_count == 0 || params.seam_count != profile.size())
        return std::unexpected(gpu_unavailable("the seam profile does not match the parameters"));
    if (params.output_width == 0 || params.output_height == 0 || params.output_width > 65535 * 8 ||
        params.output_height > 65535 * 8)
        return std::unexpected(gpu_unavailable("unsupported preview size"));
    // Every failure, thrown or returned, leaves as GpuUnavailable so the caller renders on the CPU.
    try {
        [[maybe_unused]] const DriverLeaksIgnored ignored;
        VkResultOr<std::vector<float>> linear = run_pass(up, down, params, profile);
        if (!linear) return std::unexpected(gpu_unavailable(linear.error()));
        return std::move(*linear);
    } catch (const std::exception& e) {
        return std::unexpected(gpu_unavailable(std::string("GPU pass failed: ") + e.what()));
    } catch (...) {
        return std::unexpected(gpu_unavailable("GPU pass failed"));
    }
}

void set_gpu_staging_for_testing(bool always) {
    g_always_stage_for_testing.store(always);
}

void set_gpu_storage_limit_for_testing(uint64_t bytes) {
    g_storage_limit_for_testing.store(bytes);
}
