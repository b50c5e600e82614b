#pragma once

// The worker's use of the GPU: the preview's compute pass and the back-end probe. The pass's
// graphics-interface side is one implementation file per platform (gpu_vulkan.cpp on Linux);
// callers never see the interface.
//
// Every pass has its own instance, device, buffers and pipeline and releases them before it
// returns, on success and on every failure; nothing is cached between calls. Only the instance,
// the device and the pipeline may be made ahead of the pass (open_gpu_device), which then takes
// them over.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu_preview.h"
#include "image/linear_image.h"
#include "protocol/stitch_solution.h"
#include "protocol/worker_error.h"

// The back end's name for the capabilities reply: "vulkan" when a device with a compute queue
// exists, "cpu" otherwise (also when the graphics interface cannot be loaded, and under the memory
// limit that keeps open_gpu_device out of the driver). Never fails.
std::string probe_gpu();

// The part of a pass that needs neither the sources nor the solution: the graphics interface
// loaded, its instance, the adapter chosen, the device opened on it and the stitch shader's
// pipeline built on the device. The preview flow opens it beside the decode of the sources, where
// it costs no wall time, and hands it to the pass. The handle releases all of it, on whichever
// thread and whenever it goes.
struct GpuDevice;
struct GpuDeviceRelease {
    void operator()(GpuDevice* device) const noexcept;
};
using GpuDeviceHandle = std::unique_ptr<GpuDevice, GpuDeviceRelease>;

// How passes on a device treat it. The defaults are the device's own ways; the others let tests
// reach the paths another machine's device would take.
struct GpuPassOptions {
    // When non-zero, taken as the device's storage-buffer binding limit instead of its own.
    uint64_t storage_limit_bytes = 0;
    // Every input through the staging buffer and a copy on the device, as on a discrete GPU,
    // even where the device's memory could be written in place.
    bool always_stage = false;
};

// Opens the device for one pass. Never fails and never throws: a device or pipeline that could not
// be made keeps its reason, and the pass run on it fails with that reason as if it had made its own
// (null only when not even the handle could be allocated; a pass on null fails too). Safe to call
// on any thread. Under a finite data or address-space limit (RLIMIT_DATA, RLIMIT_AS) the driver is
// not entered at all, as its failure paths are not safe when an allocation fails inside it: the
// pass on that handle fails at once with "Graphics driver not used under a memory limit".
GpuDeviceHandle open_gpu_device(const GpuPassOptions& options = {});

// Devices opened by open_gpu_device and not yet released, in this process (tests).
uint32_t open_gpu_devices_for_testing();

// Wall-clock milliseconds of the steps of one pass, for the benchmark: opening the instance and
// choosing the adapter, opening the device, building the pipeline (all three done by
// open_gpu_device, beside the decode in the preview flow), creating the buffers, the upload (which
// reduces the sources straight into the device's memory), binding, recording and running the
// dispatch, reading back (with the reader's work: the encode, in the preview).
struct GpuPassTimes {
    double instance_ms = 0.0;
    double device_ms = 0.0;
    double buffers_ms = 0.0;
    double upload_ms = 0.0;
    double pipeline_ms = 0.0;
    double bind_ms = 0.0;
    double dispatch_ms = 0.0;
    double read_back_ms = 0.0;
    double sources_ahead_ms = 0.0; // reducing the sources ahead of the pass (0: the pass did)
};

// A preview the GPU pass made, and what its steps took.
struct GpuPreview {
    PixelBuffer<uint8_t> rgb;
    GpuPassTimes times;
};

// The preview panorama projected on the GPU: width x height x 3 bytes of sRGB-encoded RGB, top
// row first. Both sources are first reduced to at most kGpuSourceLimit pixels on their longer
// side, never below what their lenses need for a preview `width` wide (gpu_source_size); the
// projection is the CPU one with a single blending band (no pyramid, so
// multibandLevels has no effect). Applies the sphere orientation, the lens geometry, the global
// gains and the local gain curves; no colour, tone or detail. Blocks until the read-back has
// arrived. Every failure, thrown or returned, is GpuUnavailable with the reason as its text; the
// preview flow then renders on the CPU.
WorkerResult<GpuPreview> render_preview_gpu(const LinearImage& up, const LinearImage& down,
                                            const StitchSolution& solution, uint32_t width,
                                            uint32_t height);
// The same on a device opened beforehand, which the pass takes over and releases before it
// returns.
WorkerResult<GpuPreview> render_preview_gpu(GpuDeviceHandle device, const LinearImage& up,
                                            const LinearImage& down, const StitchSolution& solution,
                                            uint32_t width, uint32_t height);

// One source of the pass as it reaches the device: width x height x 3 floats, rows top first,
// written by `write` straight into memory the device reads (a reduced copy is made there, never
// in between).
struct StitchPassSource {
    uint32_t width = 0;
    uint32_t height = 0;
    std::function<void(float* out)> write;
};

// Platform side. Runs the stitch compute shader once, on `device`, over a params.output_width x
// params.output_height image and hands its linear output, four floats per pixel (R, G, B, 1), top
// row first, to `read`: once, on success only, while the output is still in the device's memory
// (no copy of it is made; `read` must not keep the span). Answers what the pass's steps took.
//
// `up` and `down` are the already sized sources whose sizes params carries; `profile` holds
// params.seam_count entries (at least one). Blocks until the read-back has arrived. Every
// failure, including a refused device and a storage limit the buffers exceed, is GpuUnavailable
// with the reason as its text.
WorkerResult<GpuPassTimes> run_stitch_pass(GpuDevice* device, const StitchPassSource& up,
                                           const StitchPassSource& down,
                                           const StitchShaderParams& params,
                                           std::span<const SeamProfileEntry> profile,
                                           const std::function<void(std::span<const float>)>& read);

// Reduces both sources of a pass into the device's memory ahead of it: the preview flow runs it
// beside the optimiser, as the reduced copies do not depend on the solution. The pass run next on
// the device must be on the same sources, and takes these copies instead of writing its own.
// Never throws and answers nothing: on a device that did not open it does nothing (the pass
// answers why), and a failure here is kept for the pass to answer.
void stage_gpu_sources(GpuDevice* device, const StitchPassSource& up, const StitchPassSource& down);

// The preview's sources staged so on `device` (see render_preview_gpu for the reduction), for a
// pass whose solution has settings' field of view and whose preview is `width` wide.
// Sources whose pixel count does not match their size are left for the pass to refuse.
void stage_preview_sources_gpu(GpuDevice* device, const LinearImage& up, const LinearImage& down,
                               const StitchSettings& settings, uint32_t width);
