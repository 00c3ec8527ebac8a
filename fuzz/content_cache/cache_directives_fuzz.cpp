// Header texts for the document cache's directive readers: the input is split at NUL bytes
// into pragma, cache-control, range (request side) and the same as response headers.
#include <cstdint>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/filters/modules/doccache/lnsplit.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(3);
    size_t k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (++k == parts.size()) {
                break;
            }
            continue;
        }
        parts[k].push_back(static_cast<char>(data[i]));
    }
    HTTPRequest request;
    HTTPResponse response;
    const char* names[] = {"pragma", "cache-control", "range"};
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].empty()) {
            request.getHeaders().put(names[i], parts[i].c_str());
            response.getHeaders().put(names[i], parts[i].c_str());
        }
    }
    cache_request_directives rq;
    cache_read_request_directives(request.getHeaders(), &rq);
    cache_response_directives rs;
    uint32_t st = cache_read_response_directives(response.getHeaders(), &rs);
    if ((st != 0 && st != 0x38cf07a0) || rq.max_age < -1 || rq.min_fresh < -1 ||
        rs.max_age < -1 || rs.s_maxage < -1) {
        __builtin_trap();
    }
    int32_t n = 0;
    lnsplit_number(parts[1], &n);
    return 0;
}
