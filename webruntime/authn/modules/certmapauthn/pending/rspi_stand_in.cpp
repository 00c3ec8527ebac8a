// Stand-in for the directory adapter (see the header): not configured.
#include "webruntime/authn/modules/certmapauthn/pending/rspi_stand_in.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// Zeroed memory leaves every pointer null, so rspi_free_user can take a record that was only
// partly filled.
rspi_user* rspi_alloc_user(void) { return static_cast<rspi_user*>(std::calloc(1, sizeof(rspi_user))); }

rspi_authndata* rspi_alloc_authndata(void) {
    return static_cast<rspi_authndata*>(std::calloc(1, sizeof(rspi_authndata)));
}

char* rspi_strdup(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Texts must come from malloc or rspi_strdup, as they end in free. length must not exceed the
// allocation at data, because that many bytes are cleared.
void rspi_free_user(rspi_user* user) {
    if (user == nullptr) {
        return;
    }
    if (user->authn != nullptr) {
        if (user->authn->data != nullptr) {
            // Unlike memset before a free, this call is not optimized away.
            explicit_bzero(user->authn->data, user->authn->length);
            std::free(user->authn->data);
        }
        std::free(user->authn);
    }
    std::free(user->name);
    std::free(user->dn);
    std::free(user);
}

uint32_t rspi_lib_init(void) { return RSPI_NOT_CONFIGURED; }

uint32_t rspi_initialize(rspi_handle* handle, const char*, rspi_user*, const char*) {
    // Leaves the caller a null handle, not an indeterminate one.
    if (handle != nullptr) {
        *handle = nullptr;
    }
    return RSPI_NOT_CONFIGURED;
}

uint32_t rspi_search_for_user(rspi_handle, rspi_user*, const char*, const char*, const char*) {
    return RSPI_NOT_CONFIGURED;
}

uint32_t rspi_terminate(rspi_handle) { return RSPI_SUCCESS; }
}
