#pragma once

#include <string>

#include "protocol/records.h"
#include "protocol/worker_error.h"

// Probes both sources and builds the inspection reply: facts of both files, warnings, the
// recommended width, DNG eligibility, the suggested sphere orientation and a fresh pair id.
WorkerResult<PairInfo> inspect_source_pair(const std::string& up_path, const std::string& down_path);
