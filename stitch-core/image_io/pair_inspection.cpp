#include "image_io/pair_inspection.h"

WorkerResult<PairInfo> inspect_source_pair(const std::string&, const std::string&) {
    return std::unexpected(protocol_error("inspect_pair is not available in this build"));
}
