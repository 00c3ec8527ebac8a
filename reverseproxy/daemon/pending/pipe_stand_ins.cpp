#include "reverseproxy/daemon/pending/pipe_stand_ins.h"

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"

uint32_t http_transform_request(h_s_t*, const char*, HTTPRequest*, HTTPResponse*) { return 0; }

uint32_t http_transform_response(h_s_t*, const char*, HTTPRequest*, HTTPResponse*) { return 0; }

bool objcache_is_enabled() { return false; }

void cachecheck_handle_request(Junction*, void*, HTTPRequest*, const char*, ClientConnection*,
                               HTTPResponse*, uint32_t, int, uint32_t* status) {
    *status = 0;
}

namespace {

// A common filter that passes every body on as it came.
int pass_header(void*, HTTPMessage*, uint32_t* status) {
    *status = 0;
    return 1;
}

int pass_data(void*, filter_pipe* next, const char* data, uint64_t length, uint64_t* consumed,
              uint32_t* status) {
    *consumed = length;
    filter_pipe_write(next, data, length, status);
    return 1;
}

void add_passing(filter_pipe* element, filter_pipe* next, uint32_t* status) {
    common_filter_add(element, next, pass_header, pass_data, nullptr, nullptr);
    *status = 0;
}

}  // namespace

bool compressCheckRequest(HTTPRequest*, HTTPResponse*, ClientConnection*, filter_pipe*,
                          filter_pipe*, int*, uint32_t* status) {
    *status = 0;
    return false;
}

void cache_filter_init(filter_pipe* element, filter_pipe* next, bool, int*, uint32_t* status) {
    add_passing(element, next, status);
}

void cache_filter_set_key(void*, const char*, uint32_t) {}
