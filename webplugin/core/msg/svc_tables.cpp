// Sub-component tables of the plug-in ("pic") and of the configuration programs ("pco"), and the
// look-up of built-in message texts.
#include <algorithm>

#include "webplugin/core/msg/msg_tables.h"

ks_svc_subcomponent gtw_pic_svc_table[GTW_PIC_SVC_ROWS + 1] = {
    {"Common", "kswebgtw.general", 0x35F02FC0u, 0},
    {"HTTP Parser", "kswebgtw.http", 0x35F02FC1u, 0},
    {"IIS", "kswebgtw.iis", 0x35F02FC2u, 0},
    {"Config Mgr", "kswebgtw.configmgr", 0x35F02FC3u, 0},
    {"Authorization Server", "kswebgtw.proxy", 0x35F02FC4u, 0},
    {"Thread", "kswebgtw.thread", 0x35F02FC5u, 0},
    {"Module", "kswebgtw.module", 0x35F02FC6u, 0},
    {"Process Mgr", "kswebgtw.processmgr", 0x35F02FC7u, 0},
    {"Proxy Interface", "kswebgtw.proxy-if", 0x35F02FC8u, 0},
    {"ksgtw-version", "kswebgtw.version", 0x35F02FC9u, 0},
    {"Plugin", "kswebgtw.plugin", 0x35F02FCAu, 0},
    {"CDSSO", "kswebgtw.cdsso", 0x35F02FCBu, 0},
    {"Request", "kswebgtw.request", 0x35F02FCCu, 0},
    {"VYQ", "kswebgtw.vyq", 0x35F02FCDu, 0},
    {"Memory Types", "kswebgtw.memory", 0x35F02FCFu, 0},
    {"Unprotected Resource Cache", "kswebgtw.urc", 0x35F02FD0u, 0},
    {"High Precision Timer", "kswebgtw.hpt", 0x35F02FD2u, 0},
    {"KSGTW Stats Constants", "kswebgtw.stats", 0x35F02FD1u, 0},
    {nullptr, nullptr, 0, 0},
};

ks_svc_subcomponent gtw_pco_svc_table[GTW_PCO_SVC_ROWS + 1] = {
    {"Common", "kswebgtw.config", 0x35E1EFC0u, 0},
    {"RC Script", "kswebgtw.config.rc", 0x35E1EFC1u, 0},
    {"Config Request", "kswebgtw.config.request", 0x35E1EFC2u, 0},
    {"Config Error", "kswebgtw.config.error", 0x35E1EFC3u, 0},
    {"Config GUI", "kswebgtw.config.gui", 0x35E1EFC4u, 0},
    {"Config Usage", "kswebgtw.config.usage", 0x35E1EFC5u, 0},
    {nullptr, nullptr, 0, 0},
};

dce_svc_handle_t gtwmsg_pic_handle = nullptr;
dce_svc_handle_t gtwmsg_pco_handle = nullptr;

namespace {
const char* find(const ks_msg_table_entry* table, uint32_t size, uint32_t code) {
    const ks_msg_table_entry* end = table + size;
    const ks_msg_table_entry* it =
        std::lower_bound(table, end, code,
                         [](const ks_msg_table_entry& row, uint32_t c) { return row.message < c; });
    return it != end && it->message == code ? it->text : nullptr;
}
}  // namespace

const char* gtwmsg_builtin_text(uint32_t code) {
    if ((code & 0xFFFFF000u) == 0x35F02000u) {
        return find(gtw_pic_msg_table, gtw_pic_msg_table_size, code);
    }
    if ((code & 0xFFFFF000u) == 0x35E1E000u) {
        return find(gtw_pco_msg_table, gtw_pco_msg_table_size, code);
    }
    return nullptr;
}
