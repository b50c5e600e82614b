#include "protocol/request_json.h"

std::expected<void, std::string> serialize_worker_request(const WorkerRequest& request,
                                                          std::string& out) {
    return write_wire_tagged(request, out);
}

// These records hold no path members, so their writes cannot fail.

void serialize_stitch_settings(const StitchSettings& settings, std::string& out) {
    (void)write_wire_record(settings, out);
}

void serialize_lens_transform(const LensTransform& lens, std::string& out) {
    (void)write_wire_record(lens, out);
}

void serialize_export_request(const ExportRequest& request, std::string& out) {
    (void)write_wire_record(request, out);
}
