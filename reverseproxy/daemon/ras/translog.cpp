/*
 * Publishes the log's handle with release order and withdraws it by an atomic exchange, so
 * concurrent deregistrations cannot both get the same handle.
 */
#include "reverseproxy/daemon/ras/translog.h"

std::atomic<ks_trans_handle_t> g_translog_handle{nullptr};

void translog_register() {
    g_translog_handle.store(ks_trans_register_component(TRANSLOG_COMPONENT_NAME),
                            std::memory_order_release);
}

void translog_deregister() {
    ks_trans_handle_t handle = g_translog_handle.exchange(nullptr, std::memory_order_acq_rel);
    if (handle != nullptr) {
        ks_trans_deregister_component(&handle);
    }
}
