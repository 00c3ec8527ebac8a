// trvstash <stash file> <key file>: writes the password on the first line of standard input
// (its line end dropped) as a stash sealed under the key file; status 0, or 1 with a message.
#include <openssl/crypto.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/trvkit/trv_stash.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <stash file> <key file> < password\n", argv[0]);
        return 1;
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
