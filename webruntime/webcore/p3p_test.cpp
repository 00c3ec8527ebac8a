/*
 * Runs the header builder against real stanza files written to a temporary path and checks the
 * status, the resulting text and the logged messages. The helper run() does the file handling and
 * turns the outcome into a plain Result, so the tests only compare fields. Log text is taken from
 * stderr, which is captured just around the call.
 */
#include "webruntime/webcore/p3p.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A null result is stored as "<null>", which keeps it apart from an empty text and lets the case
// table use ordinary strings.
struct Result {
    uint32_t status;
    std::string value;  // "<null>" for no value
    std::string log;
};

// The lookup always asks for "p3p-header"; stanza_header changes only what is written to the file,
// so a test can make the two differ.
Result run(const std::string& body, const char* qualifier = nullptr,
           const char* stanza_header = "p3p-header") {
    char tmpl[] = "/tmp/p3p_testXXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    // The temporary stream is closed at the end of this statement, which flushes the file before
    // it is read. The "[other]" stanza ends the tested one, so an empty body still gives an
    // existing stanza without entries.
    std::ofstream(tmpl) << "[" << stanza_header << "]\n" << body << "[other]\n";
    // A non-null start value shows that the function itself sets *value to null on the paths that
    // give no text.
    char* value = reinterpret_cast<char*>(1);
    testing::internal::CaptureStderr();
    uint32_t st =
        ksw_p3p_header_config(&ksw_stanza_config_interface, tmpl, "p3p-header", qualifier, &value);
    Result r{st, value != nullptr ? value : "<null>", testing::internal::GetCapturedStderr()};
    free(value);
    unlink(tmpl);
    return r;
}

}  // namespace

TEST(P3p, CompactPolicyFromWords) {
    struct {
        const char* body;
        uint32_t status;
        const char* value;
    } cases[] = {
        {"access = nonident\npurpose = current\npurpose = admin:opt-out\ncategories = navigation\n",
         0, "CP=\"NOI CUR ADMo NAV\""},
        {"p3p-element = policyref=\"/w3c/p3p.xml\"\naccess = all\n", 0,
         "policyref=\"/w3c/p3p.xml\", CP=\"ALL\""},
        {"p3p-element = a\np3p-element = b\n", 0, "a, b, "},
        {"disputes = no\n", 0, "<null>"},
        {"disputes = true\nnon-identifiable = yes\nremedies = law\nretention = indefinitely\n"
         "recipient = public:always\npurpose = telemarketing:opt-in\n",
         0, "CP=\"DSP NID LAW IND PUBa TELi\""},
        {"purpose = current:always\n", KSW_P3P_INVALID, "<null>"},
        {"recipient = ours:opt-in\n", KSW_P3P_INVALID, "<null>"},
        {"access = all:always\n", KSW_P3P_INVALID, "<null>"},
        {"Access = all\n", KSW_P3P_INVALID, "<null>"},
        {"", KSW_P3P_INVALID, "<null>"},
    };
    // Each case writes its own file, and the body is printed on failure to tell which row broke.
    for (auto& c : cases) {
        Result r = run(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.value, c.value) << c.body;
    }
}

// Two bad pairs come before a good one: both must appear in the log, and the good one must not
// turn the status back to 0.
TEST(P3p, EveryProblemIsReported) {
    Result r = run("Access = all\npurpose = current:always\naccess = none\n");
    EXPECT_EQ(r.status, KSW_P3P_INVALID);
    EXPECT_NE(r.log.find("NTXWM1513W   The stanza 'p3p-header' in the configuration file contains "
                         "an unrecognised P3P compact policy element: 'Access'."),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("P3P compact policy element 'purpose': 'current:always'."),
              std::string::npos)
        << r.log;
    r = run("");
    EXPECT_NE(r.log.find("NTXWM1516W   No P3P policy elements are configured in the stanza "
                         "'p3p-header'"),
              std::string::npos)
        << r.log;
}

TEST(P3p, QualifiedAndMissingStanzas) {
    Result r = run("access = none\n", "vhost1", "p3p-header:vhost1");
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, "CP=\"NON\"");
    // The file holds only the stanza for vhost1, so asking for vhost2 finds neither its own stanza
    // nor a plain "p3p-header".
    r = run("access = none\n", "vhost2", "p3p-header:vhost1");
    EXPECT_EQ(r.status, KSW_P3P_INVALID);
    EXPECT_NE(r.log.find("NTXWA1950E   Stanza 'p3p-header' is missing from configuration file"),
              std::string::npos)
        << r.log;
}
