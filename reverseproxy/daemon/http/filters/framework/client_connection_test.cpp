// ClientConnection's junction reference against the junction tables service: junctions held
// by a request outlive a clean-up of the tables until their reference is dropped, so the
// destruction count shows each drop.
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"

#include <gtest/gtest.h>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

class ClientConnectionJunction : public ::testing::Test {
  protected:
    void SetUp() override {
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_match_vhj_first = 0;
        vx_cfg.junction_disable_local_junctions = 0;
        m_dbPath = m_db.path;
        m_docs = m_cfg.path;
        vx_cfg.junction_junction_db = m_dbPath.data();
        vx_cfg.content_doc_root = m_docs.data();
        vx_set_config_file_path(m_cfg.write("vexgardd.conf", "[junction]\n").c_str());
        for (const char* point : {"/", "/a", "/b", "/c"}) {
            JunctionDefinition d;
            test_definition(&d, point, point[1] == '\0' ? JCT_TYPE_LOCAL : JCT_TYPE_TCP);
            JunctionDB db(m_dbPath.c_str());
            int32_t status = -1;
            db.writeJunction(&d, point, &status);
            ASSERT_EQ(status, 0);
        }
        jct_add_junction_factory(new TestJunctionFactory({1}));
        uint32_t status = 1;
        jct_mgmt_init(&status);
        ASSERT_EQ(status, 0u);
    }
    void TearDown() override {
        uint32_t status = 0;
        jct_mgmt_cleanup(&status);
        vx_cfg.junction_junction_db = nullptr;
        vx_cfg.content_doc_root = nullptr;
    }
    static Junction* hold(const char* path) {
        Junction* j = nullptr;
        uint32_t status = 0;
        jct_find_junction(path, &j, &status);
        EXPECT_NE(j, nullptr) << path;
        return j;
    }

    vrwebtest::TempDir m_db, m_cfg;
    std::string m_dbPath, m_docs;
};

}  // namespace

TEST_F(ClientConnectionJunction, AnOwnedReferenceIsDroppedOnceAndABorrowedOneOnlyForgotten) {
    Junction* a = hold("/a/x");
    Junction* b = hold("/b/x");
    Junction* c = hold("/c/x");
    uint32_t status = 0;
    jct_mgmt_cleanup(&status);  // from here each held junction goes at its last release
    int destroyed = TestJunction::destroyed().load();
    {
        ClientConnection connection;
        connection.setJunction(a, true);
        EXPECT_TRUE(connection.ownsJunction());
        connection.setJunction(b, false);  // drops a
        EXPECT_EQ(TestJunction::destroyed().load(), destroyed + 1);
        EXPECT_EQ(connection.getJunction(), b);
        EXPECT_FALSE(connection.ownsJunction());
        connection.setJunction(c, true);  // b is only forgotten
        EXPECT_EQ(TestJunction::destroyed().load(), destroyed + 1);
    }  // the end of the request drops c
    EXPECT_EQ(TestJunction::destroyed().load(), destroyed + 2);
    EXPECT_EQ(b->getPoint(), "/b");
    jct_release_junction(b);
    EXPECT_EQ(TestJunction::destroyed().load(), destroyed + 3);

    ClientConnection none;
    none.setJunction(nullptr, true);
    EXPECT_FALSE(none.ownsJunction());
}
