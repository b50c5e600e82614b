#include "flows/flows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "color/color_suggest.h"
#include "color/color_tone.h"
#include "detail/detail_passes.h"
#include "export/export_writer.h"
#include "flows/projection_progress.h"
#include "gpu/gpu.h"
#include "image_io/source_decode.h"
#include "lens/fisheye_lens.h"
#include "optimise/settings_validation.h"
#include "optimise/stitch_optimiser.h"
#include "parallel/thread_pool.h"
#include "protocol/stitch_ids.h"
#include "protocol/utf8.h"
#include "render/equirect_project.h"

namespace {

constexpr int kPreviewJpegQuality = 90;

WorkerResult<void> check_cancel(const CancelFlag& cancel) {
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(cancelled());
    return {};
}

// The neutral copy of a solution: no colour edits, no render profile. Lens geometry, gains and
// local gain curves stay.
StitchSolution neutral_copy(const StitchSolution& solution) {
    StitchSolution copy = clone_stitch_solution(solution);
    copy.settings.color = ColorAdjustments{};
    copy.settings.color.version = 2;
    copy.render_params = RenderParams{};
    return copy;
}

struct DetailAmounts {
    float clarity = 0.0f;
    float sharpening = 0.0f;
    float noise_reduction = 0.0f;
};

// The profile's detail amounts plus the user's, each clamped to its range.
DetailAmounts detail_amounts(const RenderParams& params, const ColorAdjustments& user) {
    return {std::clamp(params.clarity + user.clarity, -100.0f, 100.0f),
            std::clamp(params.sharpening + user.sharpening, -100.0f, 100.0f),
            std::clamp(params.noise_reduction + user.noiseReduction, 0.0f, 100.0f)};
}

struct ProgressStep {
    ProgressStage stage;
    uint8_t percent;
    std::string_view message;
};

// Both sources; with a reader's min_side, also the copies reduced by whole blocks
// (decode_source_with_reduction), empty where a source is too small to reduce.
struct DecodedPair {
    LinearImage up;
    LinearImage down;
    LinearImage up_reduced;
    LinearImage down_reduced;
    uint32_t up_factor = 1;
    uint32_t down_factor = 1;
};

// Decodes UP, then DOWN, with a progress report before each and a cancel check after each.
// DOWN already decodes on the pool while UP does on this thread: each decoder runs mostly on one
// core, and the reports, checks and errors come out exactly as in one-after-the-other order (an
// UP failure wins; the DOWN work is then waited for and dropped). That head start is only given
// once UP's header reads, so an UP that fails at its start answers at once instead of after the
// whole DOWN decode.
WorkerResult<DecodedPair> decode_pair(const std::string& up_path, const std::string& down_path,
                                      ProgressStep before_up, ProgressStep before_down,
                                      uint32_t min_side, const CancelFlag& cancel,
                                      const ProgressCallback& progress, std::string_view& step) {
    step = "decoding the UP source";
    progress(before_up.stage, before_up.percent, before_up.message);
    const auto decode_down = [&down_path, min_side] {
        return decode_source_with_reduction(down_path, min_side);
    };
    // Left early by a failure, the DOWN decode under way is waited for and dropped.
    std::optional<StartedAhead<WorkerResult<ReducedSource>>> down_ahead;
    if (source_header_reads(up_path)) down_ahead.emplace(decode_down);
    auto up = decode_source_with_reduction(up_path, min_side);
    if (!up) return std::unexpected(up.error());
    if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
    step = "decoding the DOWN source";
    progress(before_down.stage, before_down.percent, before_down.message);
    auto down = down_ahead ? down_ahead->get() : decode_down();
    if (!down) return std::unexpected(down.error());
    if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
    return DecodedPair{std::move(up->full),
                       std::move(down->full),
                       std::move(up->reduced),
                       std::move(down->reduced),
                       up->factor,
                       down->factor};
}

// Running out of memory is no fault of the sources or the settings. Wherever it happens (a
// decoder's report, or an allocation failing here or on a pool thread) it is answered as
// OutOfMemory naming the step the flow was in; `steps` keeps that step up to date.
template <class T, class Steps> WorkerResult<T> naming_memory_step(Steps&& steps) {
    std::string_view step = "checking the settings";
    try {
        WorkerResult<T> result = steps(step);
        if (!result && result.error().kind == WorkerErrorKind::OutOfMemory)
            return std::unexpected(out_of_memory(step));
        return result;
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(step));
    }
}

// The preview's CPU projection, as project_rgb8 makes it but with its bands of rows side by side
// on the pool: a 512-row preview is only 16 bands, and one after the other each band's few
// column blocks leave most cores waiting at its end. The cancel flag is read before a band
// starts; `band_done` hears of the bands in order, each once it and every band above it are done.
WorkerResult<PixelBuffer<uint8_t>>
project_preview_cpu(const LinearImage& up, const LinearImage& down, const StitchSolution& solution,
                    uint32_t width, uint32_t height, const CancelFlag& cancel,
                    const BandDone& band_done) {
    const auto levels = static_cast<uint8_t>(
        std::min<uint32_t>(solution.settings.multibandLevels, blend_levels_needed(solution)));
    const SourcePyramid up_levels = build_pyramid(up, levels);
    const SourcePyramid down_levels = build_pyramid(down, levels);
    const ProjectionPlan plan =
        make_projection_plan(up_levels, down_levels, solution, width, height);
    PixelBuffer<uint8_t> out(size_t{width} * height * 3);
    const Rgb8Span dst = packed_rgb(out.data(), width, height);
    const uint32_t bands = (height + kRgb8BandRows - 1) / kRgb8BandRows;
    std::atomic<bool> stopped{false};
    const auto band_rows = [&](uint32_t k) {
        return RowRange{k * kRgb8BandRows, std::min(height, (k + 1) * kRgb8BandRows)};
    };
    parallel_in_order(
        bands, 0,
        [&](uint32_t k) {
            if (stopped.load() || cancel.load()) {
                stopped.store(true);
                return false;
            }
            project_rows(dst, plan, band_rows(k));
            return true;
        },
        [&](uint32_t k, bool projected) {
            if (!projected) return false;
            if (band_done) band_done(band_rows(k).end);
            return true;
        });
    if (stopped.load()) return std::unexpected(cancelled());
    return out;
}

// The CPU preview reads copies of the sources reduced by whole blocks, as long as a copy keeps
// what its lens needs for the preview (lens_min_side): a 1024-wide preview needs far fewer
// pixels than a 16-megapixel fisheye holds, and reading them all costs the projection most of
// its time.
uint32_t preview_source_min_side(const StitchSettings& settings) {
    return lens_min_side(settings.fovDegrees,
                         std::clamp<uint32_t>(settings.outputWidth, 512, 1024));
}

// What the preview is projected from: the decoded pair, and the device the GPU pass will run on.
struct PreviewSources {
    DecodedPair pair;
    GpuDeviceHandle gpu_device;
};

// The pair decoded, with the copies the CPU path reads. The GPU's device opens beside the decode,
// where it costs no wall time; however the decode ends, the device is released once both are
// done. Under a memory limit the driver is not entered (open_gpu_device): running out beside the
// decode is then never the driver's to handle, and the preview renders on the CPU.
WorkerResult<PreviewSources>
decode_preview_sources(const std::string& up_path, const std::string& down_path,
                       const StitchSettings& settings, const CancelFlag& cancel,
                       const ProgressCallback& progress, std::string_view& step) {
    StartedAhead<GpuDeviceHandle> gpu_device([] { return open_gpu_device(); });
    auto decoded =
        decode_pair(up_path, down_path, {ProgressStage::Decode, 5, "Developing source images"},
                    {ProgressStage::Decode, 35, "Developing DOWN image"},
                    preview_source_min_side(settings), cancel, progress, step);
    if (!decoded) return std::unexpected(decoded.error());
    return PreviewSources{std::move(*decoded), gpu_device.get()};
}

// The optimiser's solution at the preview's width. The GPU's reduced copies of the sources do not
// depend on it: they are written into the device's memory beside the optimiser.
WorkerResult<StitchSolution>
align_preview(const PreviewSources& sources, const StitchSettings& settings, uint32_t width,
              const CancelFlag& cancel, const ProgressCallback& progress, std::string_view& step) {
    step = "aligning the sources";
    progress(ProgressStage::Align, 45, "Optimizing overlap alignment");
    const LinearImage& up = sources.pair.up;
    const LinearImage& down = sources.pair.down;
    std::optional<StitchSolution> solution;
    run_beside(
        [&] { stage_preview_sources_gpu(sources.gpu_device.get(), up, down, settings, width); },
        [&] { solution = optimise_stitch(up, down, settings, width); });
    if (auto ok = check_cancel(cancel); !ok) return std::unexpected(ok.error());
    return std::move(*solution);
}

// The base rendering: geometry, gains and local gain curves, no colour, tone or detail.
struct BaseRendering {
    PixelBuffer<uint8_t> rgb;
    bool used_gpu = false;
};

// Projected by the GPU pass, which takes the device over, or on the CPU when the pass fails for
// any reason. The sources are released once projected.
WorkerResult<BaseRendering> project_preview(PreviewSources sources, const StitchSolution& solution,
                                            const StitchSolution& neutral, uint32_t width,
                                            uint32_t height, const CancelFlag& cancel,
                                            const ProgressCallback& progress,
                                            std::string_view& step) {
    step = "projecting the preview";
    progress(ProgressStage::Project, 58, "Projecting preview");
    const DecodedPair& d = sources.pair;
    const LinearImage& up = d.up;
    const LinearImage& down = d.down;
    if (auto gpu =
            render_preview_gpu(std::move(sources.gpu_device), up, down, solution, width, height);
        gpu)
        return BaseRendering{std::move(gpu->rgb), true};
    // The GPU's reason is dropped on purpose: the CPU path renders the same preview.
    // The reduced copies where the decode made them, with the lenses carried over to their grids.
    StitchSolution reduced = clone_stitch_solution(neutral);
    reduced.settings.up =
        lens_for_reduced_source(neutral.settings.up, up.width, up.height, d.up_factor);
    reduced.settings.down =
        lens_for_reduced_source(neutral.settings.down, down.width, down.height, d.down_factor);
    auto cpu = project_preview_cpu(
        d.up_factor > 1 ? d.up_reduced : up, d.down_factor > 1 ? d.down_reduced : down, reduced,
        width, height, cancel, projection_progress(ProjectionFlow::CpuPreview, height, progress));
    if (!cpu) return std::unexpected(cpu.error());
    return BaseRendering{std::move(*cpu), false};
}

// The colour suggestion, read from `profiled`, a copy of the base rendering that is graded here
// by the render profile alone. It runs beside the display grading and the encode, so running out
// of memory is told here, as a failure of grading the preview.
WorkerResult<std::optional<ColorAdjustments>>
suggest_preview_color(std::span<uint8_t> profiled, const ColorAdjustments& neutral_color,
                      const RenderParams& params, uint32_t width, uint32_t height) {
    try {
        apply_color_rgb8(profiled, neutral_color, params);
        const DetailAmounts amounts = detail_amounts(params, ColorAdjustments{});
        if (auto ok = apply_detail_rgb8(profiled, width, height, amounts.clarity,
                                        amounts.sharpening, amounts.noise_reduction);
            !ok)
            return std::unexpected(ok.error());
        // The ISO goes in as a present value even when it is 0.
        return suggest_color(profiled, width, height, params.iso, params.natural);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory("grading the preview"));
    }
}

// The file the page shows: the base rendering graded by the profile and the user's colour and
// detail (unless the page grades it on screen), then encoded at the destination.
WorkerResult<void> write_preview(std::span<uint8_t> base, const std::string& destination,
                                 uint32_t width, uint32_t height, bool defer_display_render,
                                 const ColorAdjustments& color, const RenderParams& params,
                                 const ProgressCallback& progress, std::string_view& step) {
    if (!defer_display_render) {
        apply_color_rgb8(base, color, params);
        const DetailAmounts amounts = detail_amounts(params, color);
        if (auto ok = apply_detail_rgb8(base, width, height, amounts.clarity, amounts.sharpening,
                                        amounts.noise_reduction);
            !ok)
            return ok;
    }
    step = "encoding the preview";
    progress(ProgressStage::Encode, 94, "Encoding preview");
    return write_preview_jpeg(destination, width, height, base, kPreviewJpegQuality);
}

PreviewInfo preview_info(const std::string& destination, uint32_t width, uint32_t height,
                         bool used_gpu, const StitchSolution& solution,
                         const std::optional<ColorAdjustments>& suggestion) {
    const RenderParams& params = solution.render_params;
    PreviewInfo info;
    info.path = lossy_utf8_text(destination);
    info.width = width;
    info.height = height;
    info.usedGpu = used_gpu;
    info.appliedDownYaw = solution.settings.down.yawDegrees;
    info.appliedDownRoll = solution.settings.down.rollDegrees;
    info.appliedBaseExposureEv = params.base_exposure_ev;
    info.renderProfileId = params.natural ? kNaturalRenderProfileId : kNeutralRenderProfileId;
    info.suggestedColor = suggestion;
    return info;
}

WorkerResult<PreviewInfo> preview_steps(const std::string& up_path, const std::string& down_path,
                                        const std::string& destination,
                                        const StitchSettings& settings, bool defer_display_render,
                                        const CancelFlag& cancel, const ProgressCallback& progress,
                                        std::string_view& step) {
    if (auto ok = validate_settings(settings); !ok) return std::unexpected(ok.error());
    const uint32_t width = std::clamp<uint32_t>(settings.outputWidth, 512, 1024);
    const uint32_t height = width / 2;

    auto sources = decode_preview_sources(up_path, down_path, settings, cancel, progress, step);
    if (!sources) return std::unexpected(sources.error());
    const auto solution = align_preview(*sources, settings, width, cancel, progress, step);
    if (!solution) return std::unexpected(solution.error());
    const StitchSolution neutral = neutral_copy(*solution);
    auto base = project_preview(std::move(*sources), *solution, neutral, width, height, cancel,
                                progress, step);
    if (!base) return std::unexpected(base.error());

    step = "grading the preview";
    const RenderParams& params = solution->render_params;
    // The suggestion runs on the pool beside the display grading and the encode, which only read
    // and write the base rendering. Its failure still ends the run, and comes first.
    PixelBuffer<uint8_t> profiled = base->rgb;
    StartedAhead<WorkerResult<std::optional<ColorAdjustments>>> suggestion([&] {
        return suggest_preview_color(profiled, neutral.settings.color, params, width, height);
    });
    const WorkerResult<void> written =
        write_preview(base->rgb, destination, width, height, defer_display_render, settings.color,
                      params, progress, step);
    const auto suggested = suggestion.get();
    if (!suggested) return std::unexpected(suggested.error());
    if (!written) return std::unexpected(written.error());
    progress(ProgressStage::Complete, 100, "Preview ready");
    return preview_info(destination, width, height, base->used_gpu, *solution, *suggested);
}

WorkerResult<void> export_steps(const std::string& up_path, const std::string& down_path,
                                const StitchSettings& settings, const ExportRequest& export_request,
                                const CancelFlag& cancel, const ProgressCallback& progress,
                                std::string_view& step) {
    if (auto ok = validate_settings(settings); !ok) return ok;
    const OutputFormat format = export_request.format;
    if (format == OutputFormat::Dng) {
        // Checked on the names alone, before any file is read.
        auto up_format = source_format_from_path(up_path);
        if (!up_format) return std::unexpected(up_format.error());
        auto down_format = source_format_from_path(down_path);
        if (!down_format) return std::unexpected(down_format.error());
        if (*up_format != SourceFormat::Dng || *down_format != SourceFormat::Dng)
            return std::unexpected(invalid_settings("Linear DNG export requires two DNG sources"));
    }

    // A destination name the file system cannot take fails now, not after the whole render.
    if (auto ok = check_destination_fits(export_request.destination); !ok) return ok;

    auto decoded = decode_pair(
        up_path, down_path, {ProgressStage::Decode, 2, "Developing UP source"},
        {ProgressStage::Decode, 18, "Developing DOWN source"}, 0, cancel, progress, step);
    if (!decoded) return std::unexpected(decoded.error());
    LinearImage& up = decoded->up;
    LinearImage& down = decoded->down;

    step = "aligning the sources";
    progress(ProgressStage::Align, 35, "Optimizing alignment and exposure");
    const StitchSolution solution = optimise_stitch(up, down, settings, kAnalysisWidth);
    if (auto ok = check_cancel(cancel); !ok) return ok;

    step = "projecting the panorama";
    const uint32_t width = settings.outputWidth;
    const uint32_t height = width / 2;
    const StitchSolution projection =
        format == OutputFormat::Dng ? neutral_copy(solution) : clone_stitch_solution(solution);

    RenderedPixels pixels;
    if (format == OutputFormat::Jpg) {
        auto rgb = project_rgb8_dropping_sources(
            up, down, projection, width, height, cancel,
            projection_progress(ProjectionFlow::Export, height, progress));
        if (!rgb) return std::unexpected(rgb.error());
        pixels = Rgb8Pixels{std::move(*rgb)};
    } else {
        auto rgb = project_rgb16_dropping_sources(
            up, down, projection, width, height, cancel,
            projection_progress(ProjectionFlow::Export, height, progress));
        if (!rgb) return std::unexpected(rgb.error());
        pixels = Rgb16Pixels{std::move(*rgb)};
    }
    // The sources are not needed past the projection; the writer's buffers take their place.
    drop_linear_image(up);
    drop_linear_image(down);
    if (auto ok = check_cancel(cancel); !ok) return ok;

    if (format != OutputFormat::Dng) {
        step = "applying detail to the panorama";
        progress(ProgressStage::Blend, 83, "Applying clarity and adaptive detail");
        const DetailAmounts amounts = detail_amounts(solution.render_params, settings.color);
        WorkerResult<void> detail =
            format == OutputFormat::Jpg
                ? apply_detail_rgb8(std::get<Rgb8Pixels>(pixels).samples, width, height,
                                    amounts.clarity, amounts.sharpening, amounts.noise_reduction)
                : apply_detail_rgb16(std::get<Rgb16Pixels>(pixels).samples, width, height,
                                     amounts.clarity, amounts.sharpening, amounts.noise_reduction);
        if (!detail) return detail;
        if (auto ok = check_cancel(cancel); !ok) return ok;
    }

    step = "writing the export file";
    progress(ProgressStage::Encode, 92, "Writing output file");
    const std::string sources[2] = {lossy_utf8_text(up_path), lossy_utf8_text(down_path)};
    if (auto ok = write_export(pixels, width, height, export_request, sources, solution.settings,
                               solution.render_params);
        !ok)
        return ok;
    progress(ProgressStage::Complete, 100, "Export complete");
    return {};
}

} // namespace

WorkerResult<PreviewInfo> run_preview(const std::string& up_path, const std::string& down_path,
                                      const std::string& destination,
                                      const StitchSettings& settings, bool defer_display_render,
                                      const CancelFlag& cancel, const ProgressCallback& progress) {
    return naming_memory_step<PreviewInfo>([&](std::string_view& step) {
        return preview_steps(up_path, down_path, destination, settings, defer_display_render,
                             cancel, progress, step);
    });
}

WorkerResult<void> run_export(const std::string& up_path, const std::string& down_path,
                              const StitchSettings& settings, const ExportRequest& export_request,
                              const CancelFlag& cancel, const ProgressCallback& progress) {
    return naming_memory_step<void>([&](std::string_view& step) {
        return export_steps(up_path, down_path, settings, export_request, cancel, progress, step);
    });
}
