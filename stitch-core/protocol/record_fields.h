#pragma once

// The wire form of every protocol record, spelt once: one table per record that names each
// member's JSON key in member order (also the array positions) and how it may be absent. The
// writer (record_writer.h), the worker's strict request reader and the app's lenient readers
// (record_reader.h) all walk these tables, so a key, its position and its rules cannot drift
// apart between them.
//
// A table is a specialisation of WireRecord<Record> with
//   name    the record's name in error texts ("struct LensTransform"),
//   fields  a tuple of WireField, in member order,
// and, for the alternatives of a tagged family (WorkerRequest, WorkerEvent),
//   tag     the value of the family's tag member ("get_capabilities"),
//   family  the family variant type.
// A member's value form follows from its C++ type: text, bool, u8/u16/u32, f32, Uuid, an
// enumeration (its to_text names), std::optional (null when empty), std::vector (a sequence) or
// another record with a table (an object).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/records.h"

// How a text member is spelt: plain text, or a file-system path (checked for valid UTF-8 when
// written, named "path string" when the strict reader finds another type).
enum class TextForm : uint8_t { Plain, Path };

template <class Record, class T> struct WireField {
    std::string_view key;
    T Record::*member;
    // An absent key, or an absent trailing array element, keeps the record's default value.
    bool defaulted = false;
    TextForm form = TextForm::Plain;
};

template <class Record, class T>
constexpr WireField<Record, T> field(std::string_view key, T Record::*member) {
    return {key, member};
}
template <class Record, class T>
constexpr WireField<Record, T> defaulted_field(std::string_view key, T Record::*member) {
    return {key, member, true};
}
template <class Record>
constexpr WireField<Record, std::string> path_field(std::string_view key,
                                                    std::string Record::*member) {
    return {key, member, false, TextForm::Path};
}

template <class Record> struct WireRecord; // only the records below have one

template <class T>
concept HasWireTable = requires {
    WireRecord<T>::fields;
};

// The member's type of a field.
template <class Field> struct FieldValue;
template <class Record, class T> struct FieldValue<WireField<Record, T>> { using type = T; };

// A tagged family: the key of its tag member and its name in error texts.
template <class Variant> struct WireFamily;
template <> struct WireFamily<WorkerRequest> {
    static constexpr std::string_view name = "WorkerRequest";
    static constexpr std::string_view tag_key = "action";
};
template <> struct WireFamily<WorkerEvent> {
    static constexpr std::string_view name = "WorkerEvent";
    static constexpr std::string_view tag_key = "event";
};

// The tag values of a family, in the order of its variant's alternatives.
template <class Variant> std::span<const std::string_view> family_tags() {
    static constexpr auto tags = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{
            WireRecord<std::variant_alternative_t<I, Variant>>::tag...};
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    return tags;
}

// An enumeration's wire names in enumerator order, collected from its to_text, which answers an
// empty text past the last enumerator.
template <class Enum> std::span<const std::string_view> wire_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (unsigned i = 0;; ++i) {
            const std::string_view text = to_text(static_cast<Enum>(i));
            if (text.empty()) return out;
            out.push_back(text);
        }
    }();
    return names;
}

// ---- shared records --------------------------------------------------------------------------

template <> struct WireRecord<LensTransform> {
    static constexpr std::string_view name = "LensTransform";
    static constexpr auto fields = std::make_tuple(
        field("centerX", &LensTransform::centerX), field("centerY", &LensTransform::centerY),
        field("radiusScale", &LensTransform::radiusScale),
        field("yawDegrees", &LensTransform::yawDegrees),
        field("rollDegrees", &LensTransform::rollDegrees));
};

template <> struct WireRecord<SphereRotation> {
    static constexpr std::string_view name = "SphereRotation";
    static constexpr auto fields =
        std::make_tuple(field("yawDegrees", &SphereRotation::yawDegrees),
                        field("pitchDegrees", &SphereRotation::pitchDegrees),
                        field("rollDegrees", &SphereRotation::rollDegrees));
};

template <> struct WireRecord<ColorAdjustments> {
    static constexpr std::string_view name = "ColorAdjustments";
    static constexpr auto fields = std::make_tuple(
        field("version", &ColorAdjustments::version),
        field("exposureEv", &ColorAdjustments::exposureEv),
        field("brightness", &ColorAdjustments::brightness),
        field("contrast", &ColorAdjustments::contrast),
        field("highlights", &ColorAdjustments::highlights),
        field("shadows", &ColorAdjustments::shadows),
        field("saturation", &ColorAdjustments::saturation),
        field("vibrance", &ColorAdjustments::vibrance), field("warmth", &ColorAdjustments::warmth),
        field("tint", &ColorAdjustments::tint), field("clarity", &ColorAdjustments::clarity),
        field("sharpening", &ColorAdjustments::sharpening),
        field("noiseReduction", &ColorAdjustments::noiseReduction));
};

template <> struct WireRecord<StitchSettings> {
    static constexpr std::string_view name = "StitchSettings";
    static constexpr auto fields = std::make_tuple(
        field("presetId", &StitchSettings::presetId),
        field("presetVersion", &StitchSettings::presetVersion),
        field("renderProfileId", &StitchSettings::renderProfileId),
        field("outputWidth", &StitchSettings::outputWidth),
        field("fovDegrees", &StitchSettings::fovDegrees),
        field("seamFeatherDegrees", &StitchSettings::seamFeatherDegrees),
        field("up", &StitchSettings::up), field("down", &StitchSettings::down),
        field("sphere", &StitchSettings::sphere),
        // Absent: the neutral adjustments, which the record holds from construction.
        defaulted_field("color", &StitchSettings::color),
        field("autoAlign", &StitchSettings::autoAlign),
        field("exposureMatch", &StitchSettings::exposureMatch),
        field("multibandLevels", &StitchSettings::multibandLevels));
};

template <> struct WireRecord<ExportRequest> {
    static constexpr std::string_view name = "ExportRequest";
    // `destination` is plain text here: the export's path travels as the user typed it.
    static constexpr auto fields = std::make_tuple(
        field("destination", &ExportRequest::destination), field("format", &ExportRequest::format),
        field("jpegQuality", &ExportRequest::jpegQuality),
        field("embedMetadata", &ExportRequest::embedMetadata),
        field("tiffProfile", &ExportRequest::tiffProfile));
};

// ---- requests --------------------------------------------------------------------------------

template <> struct WireRecord<GetCapabilitiesRequest> {
    using family = WorkerRequest;
    static constexpr std::string_view name = "GetCapabilities";
    static constexpr std::string_view tag = "get_capabilities";
    static constexpr auto fields =
        std::make_tuple(field("protocol_version", &GetCapabilitiesRequest::protocol_version),
                        field("request_id", &GetCapabilitiesRequest::request_id));
};

template <> struct WireRecord<InspectPairRequest> {
    using family = WorkerRequest;
    static constexpr std::string_view name = "InspectPair";
    static constexpr std::string_view tag = "inspect_pair";
    static constexpr auto fields =
        std::make_tuple(field("protocol_version", &InspectPairRequest::protocol_version),
                        field("request_id", &InspectPairRequest::request_id),
                        path_field("up_path", &InspectPairRequest::up_path),
                        path_field("down_path", &InspectPairRequest::down_path));
};

template <> struct WireRecord<RenderPreviewRequest> {
    using family = WorkerRequest;
    static constexpr std::string_view name = "RenderPreview";
    static constexpr std::string_view tag = "render_preview";
    static constexpr auto fields = std::make_tuple(
        field("protocol_version", &RenderPreviewRequest::protocol_version),
        field("request_id", &RenderPreviewRequest::request_id),
        field("job_id", &RenderPreviewRequest::job_id),
        path_field("up_path", &RenderPreviewRequest::up_path),
        path_field("down_path", &RenderPreviewRequest::down_path),
        path_field("destination", &RenderPreviewRequest::destination),
        field("settings", &RenderPreviewRequest::settings),
        defaulted_field("defer_display_render", &RenderPreviewRequest::defer_display_render));
};

template <> struct WireRecord<StartExportRequest> {
    using family = WorkerRequest;
    static constexpr std::string_view name = "StartExport";
    static constexpr std::string_view tag = "start_export";
    static constexpr auto fields =
        std::make_tuple(field("protocol_version", &StartExportRequest::protocol_version),
                        field("request_id", &StartExportRequest::request_id),
                        field("job_id", &StartExportRequest::job_id),
                        path_field("up_path", &StartExportRequest::up_path),
                        path_field("down_path", &StartExportRequest::down_path),
                        field("settings", &StartExportRequest::settings),
                        field("export", &StartExportRequest::export_));
};

// ---- event payloads --------------------------------------------------------------------------

template <> struct WireRecord<JobProgress> {
    static constexpr std::string_view name = "JobProgress";
    static constexpr auto fields = std::make_tuple(
        field("jobId", &JobProgress::jobId), field("stage", &JobProgress::stage),
        field("progress", &JobProgress::progress), field("message", &JobProgress::message));
};

template <> struct WireRecord<Capabilities> {
    static constexpr std::string_view name = "Capabilities";
    static constexpr auto fields =
        std::make_tuple(field("gpuBackend", &Capabilities::gpuBackend),
                        field("rawSupport", &Capabilities::rawSupport),
                        field("outputFormats", &Capabilities::outputFormats),
                        field("maxOutputWidth", &Capabilities::maxOutputWidth));
};

template <> struct WireRecord<SourceInfo> {
    static constexpr std::string_view name = "SourceInfo";
    static constexpr auto fields = std::make_tuple(
        field("path", &SourceInfo::path), field("role", &SourceInfo::role),
        field("format", &SourceInfo::format), field("width", &SourceInfo::width),
        field("height", &SourceInfo::height), field("bitDepth", &SourceInfo::bitDepth),
        field("camera", &SourceInfo::camera), field("rawCapable", &SourceInfo::rawCapable),
        field("iso", &SourceInfo::iso),
        field("baselineExposureEv", &SourceInfo::baselineExposureEv));
};

template <> struct WireRecord<PairInfo> {
    static constexpr std::string_view name = "PairInfo";
    static constexpr auto fields =
        std::make_tuple(field("pairId", &PairInfo::pairId), field("up", &PairInfo::up),
                        field("down", &PairInfo::down), field("warnings", &PairInfo::warnings),
                        field("recommendedWidth", &PairInfo::recommendedWidth),
                        field("dngEligible", &PairInfo::dngEligible),
                        field("suggestedSphere", &PairInfo::suggestedSphere));
};

template <> struct WireRecord<PreviewInfo> {
    static constexpr std::string_view name = "PreviewInfo";
    static constexpr auto fields = std::make_tuple(
        field("path", &PreviewInfo::path), field("width", &PreviewInfo::width),
        field("height", &PreviewInfo::height), field("usedGpu", &PreviewInfo::usedGpu),
        field("appliedDownYaw", &PreviewInfo::appliedDownYaw),
        field("appliedDownRoll", &PreviewInfo::appliedDownRoll),
        field("appliedBaseExposureEv", &PreviewInfo::appliedBaseExposureEv),
        field("renderProfileId", &PreviewInfo::renderProfileId),
        field("suggestedColor", &PreviewInfo::suggestedColor));
};

// ---- events ----------------------------------------------------------------------------------

template <> struct WireRecord<ProgressEvent> {
    using family = WorkerEvent;
    static constexpr std::string_view name = "Progress";
    static constexpr std::string_view tag = "progress";
    static constexpr auto fields = std::make_tuple(field("request_id", &ProgressEvent::request_id),
                                                   field("payload", &ProgressEvent::payload));
};

template <> struct WireRecord<CapabilitiesEvent> {
    using family = WorkerEvent;
    static constexpr std::string_view name = "Capabilities";
    static constexpr std::string_view tag = "capabilities";
    static constexpr auto fields =
        std::make_tuple(field("request_id", &CapabilitiesEvent::request_id),
                        field("payload", &CapabilitiesEvent::payload));
};

template <> struct WireRecord<PairInspectedEvent> {
    using family = WorkerEvent;
    static constexpr std::string_view name = "PairInspected";
    static constexpr std::string_view tag = "pair_inspected";
    static constexpr auto fields =
        std::make_tuple(field("request_id", &PairInspectedEvent::request_id),
                        field("payload", &PairInspectedEvent::payload));
};

template <> struct WireRecord<PreviewReadyEvent> {
    using family = WorkerEvent;
    static constexpr std::string_view name = "PreviewReady";
    static constexpr std::string_view tag = "preview_ready";
    static constexpr auto fields =
        std::make_tuple(field("request_id", &PreviewReadyEvent::request_id),
                        field("payload", &PreviewReadyEvent::payload));
};

template <> struct WireRecord<ExportCompleteEvent> {
    using family = WorkerEvent;
    static constexpr std::string_view name = "ExportComplete";
    static constexpr std::string_view tag = "export_complete";
    static constexpr auto fields =
        std::make_tuple(field("request_id", &ExportCompleteEvent::request_id),
                        field("job_id", &ExportCompleteEvent::job_id),
                        field("destination", &ExportCompleteEvent::destination));
};

template <> struct WireRecord<FailedEvent> {
    using family = WorkerEvent;
    static constexpr std::string_view name = "Failed";
    static constexpr std::string_view tag = "failed";
    static constexpr auto fields = std::make_tuple(
        field("request_id", &FailedEvent::request_id), field("job_id", &FailedEvent::job_id),
        field("code", &FailedEvent::code), field("message", &FailedEvent::message));
};
