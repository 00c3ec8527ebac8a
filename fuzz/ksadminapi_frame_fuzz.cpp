// Request frames of the task socket, both kinds, through the listener's frame reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "webruntime/ksadminapi/server_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields;
    ksadmin::parse_request_frame(std::string(reinterpret_cast<const char*>(data), size), &fields);
    return 0;
}
