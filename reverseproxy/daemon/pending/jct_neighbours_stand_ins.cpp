#include "reverseproxy/daemon/pending/jct_neighbours_stand_ins.h"

uint32_t sso_service_init() { return 0; }

uint32_t sso_service_shutdown() { return 0; }

uint32_t fsso_is_fsso_request(Junction*, HTTPRequest*, void** context) {
    *context = nullptr;
    return 0;
}

void fsso_handle_request(h_s_t*, void*, Junction*, ClientConnection*, HTTPRequest*, HTTPResponse*,
                         uint32_t* status) {
    *status = 0;
}

void fsso_release_context(void*) {}
