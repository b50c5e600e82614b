#include "protocol/event_json.h"

#include "protocol/record_writer.h"

// Event records hold no path members, so none of these writes can fail.

void serialize_worker_event(const WorkerEvent& event, std::string& out) {
    (void)write_wire_tagged(event, out);
}

void serialize_capabilities(const Capabilities& capabilities, std::string& out) {
    (void)write_wire_record(capabilities, out);
}

void serialize_pair_info(const PairInfo& info, std::string& out) {
    (void)write_wire_record(info, out);
}

void serialize_preview_info(const PreviewInfo& info, std::string& out) {
    (void)write_wire_record(info, out);
}
