#include "stitch/flows.h"

// The stitching engine is not part of this build yet: both flows answer with a clear error
// instead of a made-up result.

WorkerResult<PreviewInfo> run_preview(const std::string&, const std::string&, const std::string&,
                                      const StitchSettings&, bool, const CancelFlag&,
                                      const ProgressCallback&) {
    return std::unexpected(protocol_error("render_preview is not available in this build"));
}

WorkerResult<void> run_export(const std::string&, const std::string&, const StitchSettings&,
                              const ExportRequest&, const CancelFlag&, const ProgressCallback&) {
    return std::unexpected(protocol_error("start_export is not available in this build"));
}
