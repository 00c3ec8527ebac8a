#include "webplugin/core/apacheconfig/vhost_config.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/msg/status.h"

namespace {

std::string str(const GTWLCPStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

TEST(ApacheVHostRecord, AnswersBeforeAndAfterInitialize) {
    GTWApacheVHostConfiguration v;
    GTWLCPStringRef text;
    int32_t port = -1;
    EXPECT_EQ(v.getServerName(&text), GTW_S_NOT_INITIALIZED);
    EXPECT_EQ(v.getUserName(&text), GTW_S_NOT_INITIALIZED);
    EXPECT_EQ(v.getDocumentRoot(&text), GTW_S_NOT_INITIALIZED);
    EXPECT_EQ(v.getPrimaryPort(&port), GTW_S_NOT_INITIALIZED);
    EXPECT_FALSE(v.getSSLEnabled());
    int32_t line = -1;
    ASSERT_EQ(v.getInsertPosition(&text, &line), 0u);
    EXPECT_EQ(str(text), "");
    EXPECT_EQ(line, 0);
    // The identifier answers on its own, before and after initialize.
    EXPECT_EQ(v.getVHostId(&text), GTW_S_NOT_INITIALIZED);
    ASSERT_EQ(v.setVHostId(GTWLCPStringRef("shop:8443"), true), 0u);
    ASSERT_EQ(v.getVHostId(&text), 0u);
    EXPECT_EQ(str(text), "shop:8443");
    EXPECT_TRUE(v.vhostIdSaved());

    GTWApacheVHostConfiguration w;
    ASSERT_EQ(w.initialize(GTWLCPStringRef("shop"), 443, GTWLCPStringRef("www"),
                           GTWLCPStringRef("/srv"), true),
              0u);
    EXPECT_EQ(w.getVHostId(&text), GTW_S_NOT_INITIALIZED);
    EXPECT_EQ(w.getServerName(nullptr), GTW_S_SYS_INVALID);
    ASSERT_EQ(w.getPrimaryPort(&port), 0u);
    EXPECT_EQ(port, 443);
    EXPECT_TRUE(w.getSSLEnabled());

    GTWLCPStringRef alias, target;
    w.aliasIterReset();
    EXPECT_FALSE(w.aliasIterNext(&alias, &target));
    w.addAlias(GTWLCPStringRef("/icons"), GTWLCPStringRef("/a"));
    w.addAlias(GTWLCPStringRef("/cgi"), GTWLCPStringRef("/c"));
    w.addAlias(GTWLCPStringRef("/icons"), GTWLCPStringRef("/b"));
    w.aliasIterReset();
    std::string seen;
    while (w.aliasIterNext(&alias, &target)) {
        seen += str(alias) + "=" + str(target) + " ";
    }
    EXPECT_EQ(seen, "/icons=/b /cgi=/c ");
    EXPECT_FALSE(w.aliasIterNext(nullptr, &target));
}

}  // namespace
