#pragma once

// The preview and export flows: decode both sources, align, project, grade and write the file,
// reporting progress through the callback and stopping with Cancelled when the flag is set.

#include <string>

#include "protocol/progress.h"
#include "protocol/records.h"
#include "protocol/worker_error.h"

WorkerResult<PreviewInfo> run_preview(const std::string& up_path, const std::string& down_path,
                                      const std::string& destination,
                                      const StitchSettings& settings, bool defer_display_render,
                                      const CancelFlag& cancel, const ProgressCallback& progress);

WorkerResult<void> run_export(const std::string& up_path, const std::string& down_path,
                              const StitchSettings& settings, const ExportRequest& export_request,
                              const CancelFlag& cancel, const ProgressCallback& progress);
