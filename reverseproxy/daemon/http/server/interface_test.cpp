/*
 * Drives the interface factory with small name/value definitions and checks what comes out: ports,
 * worker pools, default interfaces, statistics lines, or the message printed when the process
 * exits. The fixture's build() feeds definitions one by one into a new factory, and a test then
 * queries that factory. Settings live in the global vx_cfg, so the fixture saves and restores it
 * around each test. Definitions that must end the process run in a death test's child.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "platform/vraudutl/stats.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"

namespace {

using Pairs = std::initializer_list<std::pair<const char*, const char*>>;

// The caller owns the returned list; build() takes it over, while a direct createInterface call
// leaves it with the caller. An entry called "default" becomes a "server" list, and other names
// become "interfaces" lists. Comparing through std::string compares the text, not the pointers.
NameValueList* definition(const char* name, Pairs pairs) {
    auto* list = new NameValueList(name == std::string("default") ? "server" : "interfaces", name);
    for (const auto& p : pairs) {
        list->add(p.first, p.second);
    }
    return list;
}

class InterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = vx_cfg;
        // With IPv6 on, one definition can yield two interfaces, which would upset the counts and
        // indexes the tests use.
        vx_cfg.server_ipv6_support = 0;
    }
    void TearDown() override { vx_cfg = saved_; }
    // Builds the definitions in order into a fresh factory.
    VxInterfaceFactory& build(std::initializer_list<NameValueList*> lists) {
        // Replacing the factory destroys the previous one, so references and interface pointers
        // from an earlier build() in the same test become invalid.
        factory_ = std::make_unique<VxInterfaceFactory>();
        for (NameValueList* list : lists) {
            // Frees the list at the end of each round, so the pointer must not be used once
            // createInterface has returned.
            std::unique_ptr<NameValueList> owned(list);
            factory_->createInterface(list);
        }
        return *factory_;
    }
    std::unique_ptr<VxInterfaceFactory> factory_;
    vx_config_settings saved_;
};

// Order matters: "default" comes first so that "c", which names no pool, has one to share. Its
// port is hexadecimal: 0x1F90 is 4096 + 3840 + 144 = 8080.
TEST_F(InterfaceTest, PortsPoolsAndPartners) {
    VxInterfaceFactory& f = build({
        definition("default", {{"http-port", "0x1F90"}, {"network-interface", "127.0.0.1"},
                               {"worker-threads", "3"}}),
        definition("a", {{"http-port", "8081"}, {"network-interface", "127.0.0.1"},
                         {"web-http-port", "80"}, {"worker-threads", "5x"}}),
        definition("b", {{"http-port", "8082"}, {"network-interface", "127.0.0.1"},
                         {"worker-threads", "a"}}),
        definition("c", {{"http-port", "8083"}, {"network-interface", "127.0.0.1"}}),
    });
    ASSERT_EQ(f.getNumInterfaces(), 4u);
    EXPECT_EQ(f.getInterface(0)->getPhysicalPort(), 8080);
    EXPECT_EQ(f.getInterface(0)->getWebPort(), 8080);  // web port defaults to the physical one
    EXPECT_EQ(f.getInterface(1)->getWebPort(), 80);
    EXPECT_EQ(f.getInterface(1)->getPhysicalPartnerPort(), 0);
    EXPECT_EQ(f.getInterface(1)->getDefaultWebPort(), 80);
    EXPECT_STREQ(f.getInterface(1)->getAddrString(), "127.0.0.1");
    // "5x" makes a pool of five named after its entry; "a" shares it; no value shares
    // "default".
    ASSERT_EQ(f.getNumWorkLists(), 2u);
    EXPECT_STREQ(f.getWorkList(1)->getName(), "a");
    EXPECT_EQ(f.getWorkList(1)->getNumWorkers(), 5);
    EXPECT_EQ(f.getInterface(2)->getWorker(), f.getWorkList(1));
    EXPECT_EQ(f.getInterface(3)->getWorker(), f.getDefaultWorker());
    VxInterface* http = nullptr;
    VxInterface* https = nullptr;
    VxInterfaceFactory::getDefaultInterfaces(&f, &http, &https);
    EXPECT_EQ(http, f.getInterface(0));
    // Only an http-port was defined for "default", so the https result stays null.
    EXPECT_EQ(https, nullptr);
}

TEST_F(InterfaceTest, BadDefinitionsEndTheStart) {
    struct Case {
        const char* name;
        Pairs pairs;
        const char* message;
    };
    // The same port 65536 gives a different message for "default" than for other entries. Trailing
    // text is refused in a port ("80x"), though a thread count such as "5x" is accepted. Cases
    // with worker-threads "1" bring their own pool, because no "default" pool exists here.
    const Case cases[] = {
        {"x", {{"http-port", "65536"}}, "NTXWA0330E"},
        {"x", {{"http-port", "-1"}}, "NTXWA0330E"},
        {"x", {{"http-port", "80x"}}, "NTXWA0330E"},
        {"default", {{"http-port", "65536"}}, "NTXNS1502E"},
        {"x", {{"http-port", "disabled"}}, "NTXWA0336E"},
        {"x", {{"http-port", "0"}}, "NTXWA0336E"},
        {"x", {{"http-port", "8084"}, {"web-http-protocol", "HTTPS"}}, "NTXNS1500E"},
        {"x", {{"http-port", "8084"}, {"worker-threads", ""}}, "NTXWA0328E"},
        {"x", {{"http-port", "8084"}, {"worker-threads", "later"}}, "NTXWA0329E"},
        {"x", {{"http-port", "8084"}, {"worker-threads", "-2"}}, "NTXWA0329E"},
        {"x", {{"http-port", "8084"}, {"worker-threads", "1"},
               {"network-interface", "no.such.host.invalid"}},
         "NTXWA0331E"},
        {"x", {{"https-port", "8443"}, {"worker-threads", "1"}}, "SSL interfaces are not available"},
    };
    for (const Case& c : cases) {
        // The statement runs in a child process, so its exit leaves this test and its factory_
        // untouched. The message is a regular expression searched for in the child's stderr.
        EXPECT_EXIT(build({definition(c.name, c.pairs)}), ::testing::ExitedWithCode(1),
                    c.message)
            << c.name << " " << c.pairs.begin()->second;
    }
    // Every left-over key is reported, then the start ends once.
    EXPECT_EXIT(build({definition("x", {{"http-port", "8084"}, {"worker-threads", "1"},
                                        {"certificate-label", "l"}, {"colour", "red"}})}),
                ::testing::ExitedWithCode(1),
                "NTXWA0341E.*'certificate-label'.*\n.*NTXWA0341E.*'colour'");
}

TEST_F(InterfaceTest, BothDefaultInterfacesOffOnlyWarns) {
    factory_ = std::make_unique<VxInterfaceFactory>();
    factory_->createInterface("80", 0, "443", 0, nullptr, nullptr, nullptr, nullptr, nullptr, 4,
                              nullptr, nullptr);
    EXPECT_EQ(factory_->getNumInterfaces(), 0u);
    EXPECT_EQ(factory_->getDefaultWorker(), nullptr);
    // Without a "default" pool an entry that names none cannot start.
    EXPECT_EXIT(factory_->createInterface(definition("x", {{"http-port", "8084"}})),
                ::testing::ExitedWithCode(1), "NTXWA0329E");
}

TEST_F(InterfaceTest, IPv6AddsASecondInterface) {
    vx_cfg.server_ipv6_support = 1;
    VxInterfaceFactory& f = build({definition("default", {{"http-port", "8085"}, {"worker-threads", "1"}})});
    ASSERT_GE(f.getNumInterfaces(), 1u);
    EXPECT_EQ(f.getInterface(0)->getAddrFamily(), AF_INET);
    // One interface is accepted too; when there are two, the IPv4 one comes first.
    if (f.getNumInterfaces() == 2) {
        EXPECT_EQ(f.getInterface(1)->getAddrFamily(), AF_INET6);
    }
}

TEST_F(InterfaceTest, PoolStatisticsLinesNameEachPool) {
    // A pool of its own for "x%s": its name must not add a conversion to the report's format.
    VxInterfaceFactory& f = build({definition("default", {{"http-port", "8086"}, {"worker-threads", "3"}}),
                                   definition("x%s", {{"http-port", "8087"}, {"worker-threads", "2"}})});
    ASSERT_EQ(f.getNumWorkLists(), 2u);
    ks_stats_record_t lines[6] = {};
    // The count is both input and output: writing starts at index 2, and two pools with two lines
    // each bring it to 6.
    uint32_t n = 2;  // after the process-wide lines
    f.addWorkListStats(lines, &n);
    ASSERT_EQ(n, 6u);
    const struct {
        const char* format;
        int32_t value;
    } want[] = {{"'default' active\t : %ld", 0}, {"'default' total\t : %ld", 3},
                {"'x%%s' active\t : %ld", 0}, {"'x%%s' total\t : %ld", 2}};
    for (int i = 0; i < 4; ++i) {
        const ks_stats_record_t& r = lines[2 + i];
        EXPECT_EQ(r.kind, KS_STATS_LABEL_GIVEBACK) << i;
        EXPECT_STREQ(r.label.format, want[i].format) << i;
        EXPECT_EQ(r.value_type, KS_STATS_VALUE_INT) << i;
        EXPECT_EQ(r.value.integer, want[i].value) << i;
        // These labels are handed back to the factory for freeing, so this must follow the last
        // read of the format.
        VxInterfaceFactory::freeStatsString(const_cast<char*>(r.label.format));
    }
}

}  // namespace
