#pragma once

// What a request's flows receive from the request handler: the cancellation flag, read at their
// checkpoints, and the progress callback, which emits one "progress" event per call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "protocol/records.h"

// Created false per request. Nothing inside the worker sets it; the app cancels by ending the
// process. Atomic so a flow's pool threads may read it too.
using CancelFlag = std::atomic<bool>;

// (stage, percent, message). The percent is sent unchanged, even above 100.
using ProgressCallback = std::function<void(ProgressStage, uint8_t, std::string_view)>;
