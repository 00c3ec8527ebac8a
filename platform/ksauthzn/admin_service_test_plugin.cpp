// An administration service for the runtime's tests. It takes the tasks whose first word is
// KSAZN_TEST_WORD and answers them with the word, the requester's principal name and locale and
// the task; any other task it does not know (major 73). Its task list is "<word> show". It keeps
// what the runtime handed it, for the test to read through ksazn_test_admin_state (found by
// dlopen with RTLD_NOLOAD). An argument "fail" makes its start fail with (1, 0x77).
#include <cstring>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

namespace {

std::string g_state;

void note(const std::string& what) { g_state += what + "\n"; }

std::string text_entry(azn_attrlist_h_t list, const char* name) {
    azn_string_t value = nullptr;
    if (azn_attrlist_get_entry_using_code_sets(list, 1, name, 1, 0, 0, &value) != 0) {
        return "<none>";
    }
    std::string s = value != nullptr ? value : "";
    azn_release_string(&value);
    return s;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* ksazn_test_admin_state() {
    return g_state.c_str();
}

__attribute__((visibility("default"))) azn_status_t azn_svc_initialize(int argc, char** argv,
                                                                       azn_attrlist_h_t init,
                                                                       azn_attrlist_h_t*) {
    std::string args;
    for (int i = 0; i < argc; ++i) {
        args += std::string(i == 0 ? "" : " ") + argv[i];
        if (std::strcmp(argv[i], "fail") == 0) {
            note("initialize failed");
            return azn_util_errcode(1, 0x77);
        }
    }
    note("initialize " + args + " cfg=" + text_entry(init, azn_init_cfg_file) +
         " server=" + text_entry(init, azn_server_name));
    return 0;
}

__attribute__((visibility("default"))) azn_status_t azn_svc_shutdown(int, char**) {
    note("shutdown");
    return 0;
}

__attribute__((visibility("default"))) azn_status_t azn_admin_get_tasklist(
    azn_creds_h_t, const char*, azn_attrlist_h_t, azn_attrlist_h_t out) {
    return azn_attrlist_add_entry(out, azn_admin_svc_task, KSAZN_TEST_WORD " show");
}

__attribute__((visibility("default"))) azn_status_t azn_admin_perform_task(
    azn_creds_h_t creds, const char* locale, const char* task, azn_attrlist_h_t,
    azn_attrlist_h_t out) {
    std::string t = task;
    std::string word = KSAZN_TEST_WORD;
    if (t.compare(0, word.size(), word) != 0) {
        return azn_util_errcode(KSAZN_ADMIN_NO_SUCH_TASK, 0);
    }
    azn_string_t user = nullptr;
    azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &user);
    std::string answer = word + " " + (user != nullptr ? user : "<none>") + " " + locale + " " + t;
    azn_release_string(&user);
    azn_attrlist_add_entry(out, azn_admin_svc_results, answer.c_str());
    return azn_attrlist_add_entry_ulong(out, "vx-admin-errcode", 5);
}

}  // extern "C"
