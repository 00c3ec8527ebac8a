// Prints the PAC of a registry user under the PAC key file of the environment, as an instance
// of the system would hand it to another: eai_make_pac USER.
#include <cstdio>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: eai_make_pac USER\n");
        return 2;
    }
    azn_authdefault2_t record{};
    record.user = argv[1];
    azn_buffer_desc info{sizeof record, &record};
    azn_creds_h_t cred = AZN_C_INVALID_HANDLE;
    if (azn_id_get_creds2(nullptr, nullptr, &info, &cred) != 0)
        return 1;
    azn_buffer_t pac = nullptr;
    if (azn_creds_get_pac(cred, nullptr, &pac) != 0)
        return 1;
    std::printf("%.*s\n", static_cast<int>(pac->length), static_cast<const char*>(pac->value));
    azn_release_buffer(&pac);
    azn_creds_delete(&cred);
    return 0;
}
