// The plain and the qualified configuration tables over a real stanza file.
#include "reverseproxy/utils/cfgfile/config_interface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

// The replica's stanza repeats only one of the two entries, so one look-up shows the override and
// the other the fallback.
TEST(ConfigInterface, QualifiedStanzaFallsBackToThePlainOne) {
    char tmpl[] = "/tmp/vrweb_cfgif_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(tmpl) << "[dsess]\nonly-plain = p\nboth = plain\n[dsess:replica1]\nboth = "
                           "qualified\n";
    const ksw_config_interface_s* plain = ksweb_get_config_interface();
    const ksw_config_interface_s* qualified = ksweb_get_qualified_config_interface();
    ASSERT_EQ(plain, ksweb_get_config_interface());

    char** values = nullptr;
    // The plain table looks only in [dsess:replica1], which has no such entry, and leaves values
    // null.
    EXPECT_FALSE(plain->load_entry(tmpl, "dsess", "replica1", "only-plain", &values, 0));
    EXPECT_EQ(values, nullptr);
    ASSERT_TRUE(qualified->load_entry(tmpl, "dsess", "replica1", "only-plain", &values, 0));
    EXPECT_STREQ(values[0], "p");
    qualified->release_entry_data(values);
    ASSERT_TRUE(qualified->load_entry(tmpl, "dsess", "replica1", "both", &values, 0));
    EXPECT_STREQ(values[0], "qualified");  // the qualified entry overrides
    qualified->release_entry_data(values);
    // Without a qualifier the first look-up is skipped, so the replica's value is not seen.
    ASSERT_TRUE(qualified->load_entry(tmpl, "dsess", nullptr, "both", &values, 0));
    EXPECT_STREQ(values[0], "plain");
    qualified->release_entry_data(values);
    EXPECT_FALSE(qualified->load_entry(tmpl, "dsess", "replica1", "missing", &values, 0));

    ksw_config_pair* pairs = nullptr;
    // The qualified table takes load_stanza unchanged from the runtime: it returns the replica's
    // single entry, and a null name ends the list.
    ASSERT_TRUE(qualified->load_stanza(tmpl, "dsess", "replica1", &pairs));  // no fallback
    EXPECT_STREQ(pairs[0].name, "both");
    EXPECT_EQ(pairs[1].name, nullptr);
    qualified->release_stanza_data(pairs);
    // Releasing a null list is allowed.
    qualified->release_stanza_data(nullptr);
    unlink(tmpl);
}
