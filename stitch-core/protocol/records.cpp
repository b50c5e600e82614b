/*
 * Maps the protocol's enumerations to the texts they have on the wire, one switch per type. The
 * record writer calls these functions for enumeration members and for the items of enumeration
 * lists, so a changed text changes the protocol. The switches have no default label, which lets a
 * compiler warn about an enumerator without a case.
 */
#include "protocol/records.h"

std::string_view to_text(ErrorCode code) {
    switch (code) {
    case ErrorCode::UnsupportedFormat: return "unsupported_format";
    case ErrorCode::RoleAmbiguous: return "role_ambiguous";
    case ErrorCode::RawUnavailable: return "raw_unavailable";
    case ErrorCode::DngDecodeFailed: return "dng_decode_failed";
    case ErrorCode::InvalidSettings: return "invalid_settings";
    case ErrorCode::GpuUnavailable: return "gpu_unavailable";
    case ErrorCode::InsufficientDisk: return "insufficient_disk";
    case ErrorCode::WriteFailed: return "write_failed";
    case ErrorCode::Cancelled: return "cancelled";
    case ErrorCode::WorkerCrash: return "worker_crash";
    case ErrorCode::ProtocolError: return "protocol_error";
    case ErrorCode::IoError: return "io_error";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "";
}

std::string_view to_text(ProgressStage stage) {
    switch (stage) {
    case ProgressStage::Inspect: return "inspect";
    case ProgressStage::Decode: return "decode";
    case ProgressStage::Align: return "align";
    case ProgressStage::Project: return "project";
    case ProgressStage::Blend: return "blend";
    case ProgressStage::Encode: return "encode";
    case ProgressStage::Complete: return "complete";
    }
    return "";
}

std::string_view to_text(SourceRole role) {
    switch (role) {
    case SourceRole::Up: return "up";
    case SourceRole::Down: return "down";
    case SourceRole::Unknown: return "unknown";
    }
    return "";
}

std::string_view to_text(SourceFormat format) {
    switch (format) {
    case SourceFormat::Jpeg: return "jpeg";
    case SourceFormat::Dng: return "dng";
    }
    return "";
}

std::string_view to_text(OutputFormat format) {
    switch (format) {
    // The text here is "jpg", while SourceFormat::Jpeg is "jpeg"; the two are not interchangeable.
    case OutputFormat::Jpg: return "jpg";
    case OutputFormat::Png: return "png";
    case OutputFormat::Tiff: return "tiff";
    case OutputFormat::Dng: return "dng";
    }
    return "";
}
