// The exports of vrksv_admsvc, which the authorization runtime calls by these plain names.
#include "sessionserver/azn_service/ksv_admin_exports.h"

#include "platform/ksauthzn/ksauthzn.h"
#include "sessionserver/azn_service/ksv_admin_task.h"

namespace {

// A text entry of the initial list: 0 and the text, or the list's status.
azn_status_t entry(azn_attrlist_h_t list, const char* name, std::string* out) {
    azn_string_t value = nullptr;
    azn_status_t st = azn_attrlist_get_entry_using_code_sets(list, 1, name, 1, 0, 0, &value);
    if (st == 0) {
        *out = value != nullptr ? value : "";
        azn_release_string(&value);
    }
    return st;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) azn_status_t azn_svc_initialize(int, char**,
                                                                       azn_attrlist_h_t init,
                                                                       azn_attrlist_h_t*) {
    std::string file, server;
    azn_status_t st = entry(init, azn_init_cfg_file, &file);
    if (st == 0) {
        st = entry(init, azn_server_name, &server);
    }
    return st != 0 ? st : ksv_admin_tasks::initialize(file, server);
}

__attribute__((visibility("default"))) azn_status_t azn_svc_shutdown(int, char**) {
    return ksv_admin_tasks::shutdown();
}

__attribute__((visibility("default"))) azn_status_t azn_admin_get_tasklist(
    azn_creds_h_t, const char* locale, azn_attrlist_h_t, azn_attrlist_h_t out) {
    return ksv_admin_tasks::tasklist(locale, out);
}

__attribute__((visibility("default"))) azn_status_t azn_admin_perform_task(
    azn_creds_h_t creds, const char* locale, const char* task, azn_attrlist_h_t in,
    azn_attrlist_h_t out) {
    return ksv_admin_tasks::perform(creds, locale, task, in, out);
}

}  // extern "C"
