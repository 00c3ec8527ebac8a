/*
 * Keeps a private copy of the configuration path plus a flag that tells unset from empty; a
 * pointer handed out holds only until the next set.
 */
#include "reverseproxy/daemon/init/config_source.h"

#include <string>

#include "webruntime/webcore/config_item.h"

namespace {
std::string g_path;
bool g_set = false;
}  // namespace

const char* vx_config_file_path() { return g_set ? g_path.c_str() : nullptr; }

void vx_set_config_file_path(const char* path) {
    g_path = path != nullptr ? path : "";
    g_set = path != nullptr;
}

void vx_config_log_place(const char* stanza, const char* key, const char* value, uint32_t attr) {
    config_log_item_place(vx_config_file_path(), stanza, key, value, attr);
}
