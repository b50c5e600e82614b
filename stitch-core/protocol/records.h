/*
 * Holds the plain values that pass between the two ends: a decoded request becomes one alternative
 * of WorkerRequest, and an event is one alternative of WorkerEvent. The types have no methods;
 * reading and writing go through the tables of record_fields.h, so a new member needs an entry
 * there before it reaches the JSON text. Payload records nest inside the request and event
 * records. An absent color or defer_display_render keeps the default value given here.
 */
#pragma once

// The records of the worker protocol, shared by the worker and the desktop app. Field names are
// the JSON keys, so one grep finds a field and its wire name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/uuid.h"

// Decoding does not compare a request's protocol_version with this number: 4 and 65535 are read as
// they stand, so a version check belongs to the code that receives the request.
inline constexpr uint16_t kWorkerProtocolVersion = 3;

// A new enumerator needs a case in to_text, or it is written as an empty text.
enum class ErrorCode : uint8_t {
    UnsupportedFormat,
    RoleAmbiguous,
    RawUnavailable,
    DngDecodeFailed,
    InvalidSettings,
    GpuUnavailable,
    InsufficientDisk,
    WriteFailed,
    Cancelled,
    WorkerCrash,
    ProtocolError,
    IoError,
};
std::string_view to_text(ErrorCode code);

enum class ProgressStage : uint8_t { Inspect, Decode, Align, Project, Blend, Encode, Complete };
std::string_view to_text(ProgressStage stage);

enum class SourceRole : uint8_t { Up, Down, Unknown };
std::string_view to_text(SourceRole role);

enum class SourceFormat : uint8_t { Jpeg, Dng };
std::string_view to_text(SourceFormat format);

enum class OutputFormat : uint8_t { Jpg, Png, Tiff, Dng };
std::string_view to_text(OutputFormat format);

// ---- request records -------------------------------------------------------------------------

struct LensTransform {
    float centerX = 0.0f;
    float centerY = 0.0f;
    float radiusScale = 1.0f;
    float yawDegrees = 0.0f;
    float rollDegrees = 0.0f;
};

struct SphereRotation {
    float yawDegrees = 0.0f;
    float pitchDegrees = 0.0f;
    float rollDegrees = 0.0f;
};

// Also the version of a request whose settings carry no color, since the member initialiser below
// supplies it.
inline constexpr uint16_t kColorAdjustmentsVersion = 2;

// Amounts are percents (exposure in EV); a default-constructed record is the neutral one.
struct ColorAdjustments {
    uint16_t version = kColorAdjustmentsVersion;
    float exposureEv = 0.0f;
    float brightness = 0.0f;
    float contrast = 0.0f;
    float highlights = 0.0f;
    float shadows = 0.0f;
    float saturation = 0.0f;
    float vibrance = 0.0f;
    float warmth = 0.0f;
    float tint = 0.0f;
    float clarity = 0.0f;
    float sharpening = 0.0f;
    float noiseReduction = 0.0f;
};

struct StitchSettings {
    std::string presetId;
    uint16_t presetVersion = 0;
    std::string renderProfileId;
    uint32_t outputWidth = 0;
    // Narrowed from the number in the text: 190 becomes 190.0f, and 1e39 becomes infinity without
    // an error, so a decoded value need not be finite.
    float fovDegrees = 0.0f;
    float seamFeatherDegrees = 0.0f;
    LensTransform up;
    LensTransform down;
    SphereRotation sphere;
    // May be absent from the text and is then the neutral record. When present it must be
    // complete: a record without tint is refused, and so is null.
    ColorAdjustments color;
    bool autoAlign = false;
    bool exposureMatch = false;
    uint8_t multibandLevels = 0;
};

struct ExportRequest {
    std::string destination; // plain text, used as the export file's path
    OutputFormat format = OutputFormat::Jpg;
    uint8_t jpegQuality = 0;
    bool embedMetadata = false;
    std::string tiffProfile;
};

struct GetCapabilitiesRequest {
    uint16_t protocol_version = 0;
    Uuid request_id;
};

struct InspectPairRequest {
    uint16_t protocol_version = 0;
    Uuid request_id;
    std::string up_path;
    std::string down_path;
};

struct RenderPreviewRequest {
    uint16_t protocol_version = 0;
    Uuid request_id;
    Uuid job_id;
    std::string up_path;
    std::string down_path;
    std::string destination;
    StitchSettings settings;
    // May be left out, even in the array form, because it is the last field; null is refused.
    bool defer_display_render = false;
};

struct StartExportRequest {
    uint16_t protocol_version = 0;
    Uuid request_id;
    Uuid job_id;
    std::string up_path;
    std::string down_path;
    StitchSettings settings;
    // The underscore is needed because export is a C++ keyword.
    ExportRequest export_; // JSON key "export"
};

using WorkerRequest =
    std::variant<GetCapabilitiesRequest, InspectPairRequest, RenderPreviewRequest, StartExportRequest>;

// ---- event records ---------------------------------------------------------------------------

struct JobProgress {
    Uuid jobId;
    ProgressStage stage = ProgressStage::Inspect;
    uint8_t progress = 0;
    std::string message;
};

struct Capabilities {
    std::string gpuBackend;
    bool rawSupport = false;
    // Written as a JSON array of the to_text names, so Jpg and Png give ["jpg","png"].
    std::vector<OutputFormat> outputFormats;
    uint32_t maxOutputWidth = 0;
};

struct SourceInfo {
    std::string path;
    SourceRole role = SourceRole::Unknown;
    SourceFormat format = SourceFormat::Jpeg;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitDepth = 0;
    std::optional<std::string> camera;
    bool rawCapable = false;
    std::optional<float> iso;
    std::optional<float> baselineExposureEv;
};

struct PairInfo {
    Uuid pairId;
    SourceInfo up;
    SourceInfo down;
    std::vector<std::string> warnings;
    uint32_t recommendedWidth = 0;
    bool dngEligible = false;
    std::optional<SphereRotation> suggestedSphere;
};

struct PreviewInfo {
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
    bool usedGpu = false;
    float appliedDownYaw = 0.0f;
    float appliedDownRoll = 0.0f;
    float appliedBaseExposureEv = 0.0f;
    std::string renderProfileId;
    std::optional<ColorAdjustments> suggestedColor;
};

struct ProgressEvent {
    Uuid request_id;
    JobProgress payload;
};
struct CapabilitiesEvent {
    Uuid request_id;
    Capabilities payload;
};
struct PairInspectedEvent {
    Uuid request_id;
    PairInfo payload;
};
struct PreviewReadyEvent {
    Uuid request_id;
    PreviewInfo payload;
};
struct ExportCompleteEvent {
    Uuid request_id;
    Uuid job_id;
    std::string destination;
};
struct FailedEvent {
    Uuid request_id;
    // Empty suits the failure of a request that has no job: GetCapabilitiesRequest and
    // InspectPairRequest carry no job_id.
    std::optional<Uuid> job_id;
    ErrorCode code = ErrorCode::ProtocolError;
    std::string message;
};

using WorkerEvent = std::variant<ProgressEvent, CapabilitiesEvent, PairInspectedEvent,
                                 PreviewReadyEvent, ExportCompleteEvent, FailedEvent>;
