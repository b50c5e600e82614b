#pragma once

// The JSON text of worker events and their payload records, compact and in fixed member order.
// The desktop app writes the shared records with these same functions, so both programs agree
// byte for byte.

#include <string>

#include "protocol/records.h"

// Appends the event's JSON text, without a line end.
void serialize_worker_event(const WorkerEvent& event, std::string& out);

// The payloads the desktop app hands on to the page.
void serialize_capabilities(const Capabilities& capabilities, std::string& out);
void serialize_pair_info(const PairInfo& info, std::string& out);
void serialize_preview_info(const PreviewInfo& info, std::string& out);
