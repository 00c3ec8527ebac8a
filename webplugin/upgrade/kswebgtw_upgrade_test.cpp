// kswebgtw brings kswebgtw.conf to the current release: with -upgrade, and at its start before it
// reads the file; a file the upgrade cannot read stops the start and stays as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "webplugin/upgrade/upgrade_test_util.h"

using namespace gtwupg_test;

namespace {

struct Outcome {
    int exitCode;
    std::string output;
};

Outcome kswebgtw(const char* option) {
    std::string command = std::string(KSWEBGTW) + " " + option + " 2>&1";
    Outcome r{-1, ""};
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) {
        r.output.append(buf, n);
    }
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The text without the stanza (its header up to the empty lines in front of the next one).
std::string withoutStanza(const std::string& text, const std::string& header) {
    size_t at = text.find(header + "\n");
    if (at == std::string::npos) {
        return text;
    }
    size_t end = text.find("\n\n\n[", at);
    return text.substr(0, at) + (end == std::string::npos ? "" : text.substr(end + 3));
}

// kswebgtw.conf and its template in the plug-in's etc directory.
std::string installConf(const Sandbox& box, const std::string& text) {
    std::string conf = pluginRoot() + "/etc/kswebgtw.conf";
    writeFile(conf, text);
    writeFile(conf + ".template", readFile(sourceDir() + "/data/kswebgtw/kswebgtw.conf.template"));
    unlink((conf + ".bck").c_str());
    (void)box;
    return conf;
}

TEST(KSWebGTWUpgrade, OptionUpgradesTheSampleAndExitsZero) {
    Sandbox box;
    std::string conf = installConf(box, box.sample("v39.conf"));
    Outcome r = kswebgtw("-upgrade");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(box.normalised(readFile(conf)), readFile(testdata() + "v39.golden.conf"));
    // Current now: nothing more to do.
    std::string after = readFile(conf);
    r = kswebgtw("-upgrade");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(readFile(conf), after);
}

TEST(KSWebGTWUpgrade, StartUpgradesBeforeItReadsTheFile) {
    Sandbox box;
    // The start stops at the first setting it reads, a bad [proxy-if] workers: by then the file
    // must have been upgraded.
    std::string conf = installConf(box, box.sample("v39.conf") + "\n[proxy-if]\nworkers = none\n");
    Outcome r = kswebgtw("-foreground");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("[proxy-if] workers = none"), std::string::npos) << r.output;
    std::string golden = readFile(testdata() + "v39.golden.conf");
    std::string upgraded = box.normalised(readFile(conf));
    EXPECT_EQ(value(conf, "gtwconfig", "version"), "7.0.0.2");
    // The sample's own [proxy-if] is kept; everything else is the golden file.
    EXPECT_EQ(withoutStanza(upgraded, "[proxy-if]"), withoutStanza(golden, "[proxy-if]"));
}

TEST(KSWebGTWUpgrade, UnreadableFileStopsTheStartAndStaysAsItWas) {
    Sandbox box;
    std::string conf = installConf(box, "[ksweb-plugins\nweb-server = iis\n");
    std::string before = readFile(conf);
    for (const char* option : {"-foreground", "-upgrade"}) {
        Outcome r = kswebgtw(option);
        EXPECT_EQ(r.exitCode, 1) << option << ": " << r.output;
        EXPECT_NE(r.output.find("the upgrade of " + conf + " failed"), std::string::npos)
            << r.output;
        EXPECT_EQ(readFile(conf), before);
    }
}

}  // namespace
