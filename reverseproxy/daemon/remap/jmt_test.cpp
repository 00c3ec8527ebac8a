// The junction cookie's text and name, and the junction mapping table: matching, the active
// flags that follow the standard table, and the file errors that keep the previous entries.
#include <gtest/gtest.h>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/remap/jmt.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::TempDir;

// Tests build their JuncMapTable as a local over m_table, so it is destroyed before TearDown frees
// the table it points to. The jmt_ functions take no table argument; they reach that local through
// the daemon's registration.
class JmtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jct_logged_reset();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_set_config_file_path(m_cfg.write("vexgardd.conf", "[junction]\n").c_str());
        m_factory.addFactory(new TestJunctionFactory({1, 3}));
        jct_set_factory(&m_factory);
        m_table = std::make_unique<JunctionTable>(m_db.path.c_str(), false);
        ASSERT_EQ(m_table->loadFromDatabase(nullptr), 0u);
        add("/app");
    }
    // The table goes while its factory is still set. The setting is cleared because it points into
    // m_path, which dies with the fixture while vx_cfg lives on.
    void TearDown() override {
        m_table.reset();
        jct_set_factory(nullptr);
        vx_cfg.junction_jmt_map = nullptr;
    }
    // The caller owns the result: add hands it to the table, the cookie test wraps it in a
    // unique_ptr. It stays null when creation fails.
    Junction* make(const char* point, uint32_t flags = 0) {
        JunctionDefinition d;
        test_definition(&d, point, JCT_TYPE_TCP, flags);
        Junction* j = nullptr;
        EXPECT_EQ(d.createJunction(&j), 0u);
        return j;
    }
    void add(const char* point) { ASSERT_EQ(m_table->addJunction(make(point)), 0u); }
    // Only writes the file and points the setting at m_path's buffer; entries change at the next
    // JuncMapTable construction or jmt_load.
    void mapFile(const std::string& text) {
        m_path = m_cfg.write("jmt.conf", text);
        vx_cfg.junction_jmt_map = m_path.data();
    }
    // Returns "-" for no match. The point is released with free, which accepts the null left by a
    // miss.
    std::string map(const char* url) {
        char* point = nullptr;
        std::string out = jmt_map_url(url, &point) ? point : "-";
        free(point);
        return out;
    }

    TempDir m_db, m_cfg;
    std::string m_path;
    CompoundJunctionFactory m_factory;
    std::unique_ptr<JunctionTable> m_table;
};

TEST_F(JmtTest, MappingFollowsTheTable) {
    mapFile("# junction pattern\n/app /app/*\n/img *.gif extra words\n");
    JuncMapTable jmt(m_table.get());
    uint32_t hits = 0;
    EXPECT_EQ(map("/APP/x"), "/app");
    EXPECT_EQ(map("/pics/a.gif"), "-");  // no junction /img
    EXPECT_FALSE(jmt_is_mapped_junction("/img"));
    // No jmt_load follows: the table's change notice alone activates the entry read earlier.
    add("/img");
    EXPECT_EQ(map("/pics/a.gif"), "/img");
    EXPECT_TRUE(jmt_is_mapped_junction("/img"));
    jmt_stats_get_hits(&hits);
    // The hits are /APP/x and the second /pics/a.gif; the miss and the jmt_is_mapped_junction
    // calls add nothing.
    EXPECT_EQ(hits, 2u);
    ASSERT_EQ(m_table->removeJunction("/img", true), 0u);
    EXPECT_EQ(map("/pics/a.gif"), "-");
    EXPECT_EQ(jmt_clear(), 0u);
    // /app is still in the standard table, so this miss comes from the cleared entries.
    EXPECT_EQ(map("/app/x"), "-");
}

TEST_F(JmtTest, FileErrorsKeepThePreviousEntries) {
    mapFile("/app /app/*\n");
    JuncMapTable jmt(m_table.get());
    struct Case {
        const char* text;
        uint32_t status;
        bool keeps;
    } cases[] = {
        {"/app\n", JMT_S_EMPTY, true},
        {"# one two\n#last\n", JMT_S_EMPTY, true},
        {"/app /a*\n/img /A*\n", JMT_S_DUPLICATE, true},
        {"# just a comment line\n", 0, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Reload a good mapping each round, since a case that loads with status 0 leaves no
        // entries for the next.
        mapFile("/app /app/*\n");
        ASSERT_EQ(jmt_load(), 0u);
        mapFile(c.text);
        EXPECT_EQ(jmt_load(), c.status);
        EXPECT_EQ(map("/app/x") == "/app", c.keeps);
    }
    vx_cfg.junction_jmt_map = nullptr;
    EXPECT_EQ(jmt_load(), static_cast<uint32_t>(JMT_S_MISSING));
    std::string long_word(2000, 'a');
    mapFile("/app " + long_word + "\n/app /app/*\n");
    EXPECT_EQ(jmt_load(), 0u);  // the over-long word's line is skipped
    EXPECT_EQ(map("/app/y"), "/app");
}

TEST_F(JmtTest, CookieTextAndStatuses) {
    EXPECT_FALSE(jctCookieAllowedForStatus(404));
    EXPECT_TRUE(jctCookieAllowedForStatus(200));
    std::unique_ptr<Junction> plain(make("/app"));
    std::string text;
    makeJctCookieScript(plain.get(), &text);
    EXPECT_EQ(text, "<SCRIPT type=\"text/javascript\">\n/*<![CDATA[*/ \n"
                    "document.cookie = \"KQ_JCT=%2Fapp; path=/\";\n/*]]>*/ \n</SCRIPT>\n");
    // With this flag the text is a whole page that sets the cookie on focus, not a script element.
    std::unique_ptr<Junction> focus(make("/f", JCT_SCRIPTCOOKIE | JCT_SCRIPTCOOKIEUSEFOCUS));
    makeJctCookieScript(focus.get(), &text);
    EXPECT_EQ(text, "<HTML>\n<BODY onfocus=\"document.cookie='KQ_JCT=%2Ff; path=/'\">\n"
                    "</BODY>\n</HTML>\n");
    vx_cfg.junction_jct_use_legacy_javascript = 1;
    std::unique_ptr<Junction> spec(make("/s", JCT_SCRIPTCOOKIE | JCT_SCRIPTCOOKIETOSPEC));
    makeJctCookieScript(spec.get(), &text);
    EXPECT_EQ(text, "<script type=\"text/javascript\">\n<!-- \n"
                    "document.cookie = \"KQ_JCT=%2Fs; path=/\";\n//--> \n</script>\n");
    vx_cfg.junction_jct_use_legacy_javascript = 0;
    // vx_derived outlives the test, so its pointer is put back below; EXPECT_EQ does not return on
    // failure, so the restore still runs.
    char* saved = vx_derived.local_host_name;
    vx_derived.local_host_name = const_cast<char*>("proxy1");
    vx_cfg.script_filtering_hostname_junction_cookie = 1;
    EXPECT_EQ(jct_cookie_name(), "KQ_JCT_proxy1");
    vx_cfg.script_filtering_hostname_junction_cookie = 0;
    vx_derived.local_host_name = saved;
}

}  // namespace
