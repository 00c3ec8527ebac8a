// The registry adapter handle that the authorization layer hands to its callers.
#include "platform/kobr/kobr.h"
#include "platform/ksauthzn/ksauthzn.h"

extern "C" azn_status_t azn_get_kobr_handle(kobr_handle_t* handle) {
    if (handle == nullptr) {
        return KOBR_E_BAD_ARGUMENT;
    }
    return kobr_initialize(nullptr, handle);
}
