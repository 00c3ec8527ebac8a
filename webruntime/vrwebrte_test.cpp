// The shared library links on its own and exports the runtime's plain C names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/wildmat.h"
#include "webruntime/webmsg/webmsg.h"

TEST(VrwebrteShared, ExportsWork) {
    char* s = base64_std_encode(reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_STREQ(s, "YWJj");
    free(s);
    EXPECT_TRUE(wildmat("/docs/a.html", "/docs/*.html"));
    EXPECT_STREQ(ksw_i18n_msg(0x38CFC19C), "Invalid argument");
    for (const char* name :
         {"xmalloc", "stzFileOpen", "config_item_load", "ksw_timed_read", "isIpAddress2",
          "vrw_util_marshal_bool", "nvlist_set", "kswrte_msg_init", "webmsg_get_msg_full",
          "ksw_lock__create", "vrwthread_create_", "vrw_snoop_real_recv", "ksw_p3p_header_config",
          "ksw_load_stanza", "vrw_utf8_vsprintf", "vrwrealtrace"}) {
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    }
}
