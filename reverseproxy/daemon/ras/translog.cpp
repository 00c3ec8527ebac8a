#include "reverseproxy/daemon/ras/translog.h"

ks_trans_handle_t g_translog_handle = nullptr;

void translog_register() {
    g_translog_handle = ks_trans_register_component(TRANSLOG_COMPONENT_NAME);
}

void translog_deregister() {
    if (g_translog_handle != nullptr) {
        ks_trans_deregister_component(&g_translog_handle);
    }
}

void translog_event(uint32_t event) {
    if (g_translog_handle != nullptr) {
        ks_trans_record_event(g_translog_handle, event);
    }
}
