// Reads a configuration tree of 1,000 included site files: through the Apache configuration
// model (GTWApacheConfiguration::initialize: every include expanded, every host modelled) and
// with apache2ctl -t -D DUMP_INCLUDES on the same tree (APACHE_CONFDIR on a copy of the
// system's apache2 configuration), side by side; prints trees per second of both and their
// ratio (above 1: ours is faster).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "bench/bench_util.h"
#include "webplugin/core/apacheconfig/config_model.h"

namespace {

constexpr int kSites = 1000;

bool sh(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/gtw_apacheconfig_bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string copy = dir + "/apache2";
    if (!sh("test -f /etc/apache2/apache2.conf && command -v apache2ctl >/dev/null") ||
        !sh("cp -a /etc/apache2 '" + copy + "'")) {
        std::printf("apache2 configuration or apache2ctl missing: nothing measured\n");
        return 0;
    }
    // apache2ctl makes its run and lock directories: keep them inside the benchmark's own.
    if (!sh("sed -i -E 's#^export (APACHE_RUN_DIR|APACHE_LOCK_DIR|APACHE_LOG_DIR)=.*#export "
            "\\1=" + dir + "/\\1#' '" + copy + "/envvars' && cd '" + dir +
            "' && mkdir APACHE_RUN_DIR APACHE_LOCK_DIR APACHE_LOG_DIR")) {
        return 1;
    }
    std::string main = copy + "/apache2.conf";
    std::stringstream text;
    text << std::ifstream(main).rdbuf();
    std::string conf = "ServerRoot \"" + copy + "\"\n" +
                       std::regex_replace(text.str(), std::regex("(^|\n)IncludeOptional"),
                                          "$1Include") +
                       "ServerName bench.test\nDocumentRoot " + copy + "\n";
    std::ofstream(main, std::ios::trunc) << conf;
    for (int i = 0; i < kSites; ++i) {
        std::ofstream(copy + "/sites-enabled/site" + std::to_string(i) + ".conf")
            << "<VirtualHost *:80>\n  ServerName site" << i << ".test\n  DocumentRoot " << copy
            << "\n  Alias /static/ " << copy << "/\n  # site " << i << "\n</VirtualHost>\n";
    }
    std::string check = "APACHE_CONFDIR='" + copy + "' apache2ctl -t -D DUMP_INCLUDES";
    if (!sh(check + " >/dev/null 2>&1")) {
        std::printf("apache2ctl refuses the tree: nothing measured\n");
        sh("rm -rf '" + dir + "'");
        return 0;
    }

    size_t hosts = 0;
    double ours = ksbench::bestOf(
        [&] {
            GTWApacheConfiguration model;
            if (model.initialize(GTWLCPStringRef(main.c_str()), true) != 0) {
                std::abort();
            }
            std::vector<GTWLCPStringRef> ids;
            model.getVHostIdList(&ids);
            hosts = ids.size();
        },
        5);
    double theirs = ksbench::bestOf([&] { sh(check + " >/dev/null 2>&1"); }, 5);
    std::printf("%d included sites, %zu servers modelled\n", kSites, hosts);
    std::printf("model:      %8.1f trees/s\n", 1000.0 / ours);
    std::printf("apache2ctl: %8.1f trees/s\n", 1000.0 / theirs);
    std::printf("ratio:      %8.2f\n", theirs / ours);
    sh("rm -rf '" + dir + "'");
    return 0;
}
