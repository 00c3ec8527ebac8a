// trvstash <stash file> <key file>: writes the password on the first line of standard input
// (its line end dropped) as a stash sealed under the key file; status 0, or 1 with a message.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/trvkit/trv_stash.h"

int main(int argc, char** argv) {
    // Asked for, the usage goes to standard output and the command succeeds.
    const bool asked = argc == 2 && (std::strcmp(argv[1], "-help") == 0 ||
                                     std::strcmp(argv[1], "--help") == 0);
    if (argc != 3) {
        std::fprintf(asked ? stdout : stderr, "usage: trvstash <stash file> <key file> < password\n");
        return asked ? 0 : 1;
    }
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    int rc = trv_stash_write_file(argv[1], password.c_str(), argv[2]);
    OPENSSL_cleanse(password.data(), password.size());
    if (rc != 0) {
        std::fprintf(stderr, "%s: the stash %s cannot be written under the key file %s\n",
                     argv[0], argv[1], argv[2]);
        return 1;
    }
    return 0;
}
