/*
 * Turns a worker request into JSON text by passing it to the shared tagged record writer.
 */
#include "protocol/request_json.h"

std::expected<void, std::string> serialize_worker_request(const WorkerRequest& request,
                                                          std::string& out) {
    return write_wire_tagged(request, out);
}
