// A test directory (kstest::Slapd, every operation logged) for the shell tests, driven over
// stdin, one command a line, each answered by one line on stdout:
//   add FILE      adds the LDIF of FILE: "ok" or "fail <ldapadd's output on one line>"
//   seal TEXT     TEXT sealed as a stored resource-credential password ([ksira]
//                 rescred-key-file from the environment): "enc:..."
//   stop          stops the server: "ok"
//   restart       starts it again on the same address and database: "ok" or "fail ..."
// At start it prints "uri URI", "suffix SUFFIX", "admin-dn DN", "admin-pw-file FILE",
// "log FILE" (slapd's log), then "ready" (or "fail ..." and exits). End of input, SIGTERM or
// SIGINT stops it: the server ends and its directory goes.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/ksira/registry.h"
#include "tests/fixtures/slapd_fixture.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

int main() {
    // Without SA_RESTART: a signal ends the wait for the next command, so that the server is
    // stopped and its directory removed as at the end of input.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    kstest::Slapd server;
    server.set_debug_level("256");
    std::string why;
    if (!server.start(&why)) {
        std::cout << "fail " << one_line(why) << std::endl;
        return 1;
    }
    std::cout << "uri " << server.uri() << "\nsuffix " << kstest::Slapd::kSuffix << "\nadmin-dn "
              << kstest::Slapd::kAdminDn << "\nadmin-pw-file " << server.admin_password_file()
              << "\nlog " << server.dir() << "/slapd.log\nready" << std::endl;
    std::string line;
    while (g_stop == 0 && std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::string arg;
        std::getline(in >> std::ws, arg);
        if (command == "add") {
            std::ifstream file(arg);
            std::stringstream ldif;
            ldif << file.rdbuf();
            std::string out;
            std::cout << (file && server.add(ldif.str(), &out) ? "ok" : "fail " + one_line(out))
                      << std::endl;
        } else if (command == "seal") {
            std::string sealed;
            std::cout << (ksreg::encrypt_secret(arg, &sealed) ? sealed : "fail") << std::endl;
        } else if (command == "stop") {
            server.stop();
            std::cout << "ok" << std::endl;
        } else if (command == "restart") {
            std::cout << (server.restart(&why) ? "ok" : "fail " + one_line(why)) << std::endl;
        } else {
            std::cout << "fail unknown command" << std::endl;
        }
    }
    return 0;
}
