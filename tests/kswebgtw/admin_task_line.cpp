// Sends one task line to a running server as another server does (kqadmin_server_performtask)
// and prints the answer's lines, then "code: 0x<code>" when it failed.
//   admin_task_line USER PASSWORD SERVER COMMAND
#include <cstdio>

#include "webruntime/ksadminapi/ksadminapi.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        fputs("usage: admin_task_line USER PASSWORD SERVER COMMAND\n", stderr);
        return 2;
    }
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    if (kqadmin_context_createdefault2(argv[1], argv[2], "Default", &ctx, &resp) != 1) {
        fputs("the login failed\n", stderr);
        return 2;
    }
    kqadmin_free(resp);
    resp = nullptr;
    uint32_t count = 0;
    char** lines = nullptr;
    int ok = kqadmin_server_performtask(ctx, argv[3], argv[4], nullptr, nullptr, &count, &lines,
                                        &resp);
    for (uint32_t i = 0; i < count; ++i) {
        printf("%s\n", lines[i]);
        kqadmin_free(lines[i]);
    }
    kqadmin_free(lines);
    if (ok != 1)
        printf("code: 0x%x\n", static_cast<unsigned>(kqadmin_response_getcode(resp, 0)));
    kqadmin_free(resp);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    return ok == 1 ? 0 : 1;
}
