// The session management server's daemon; its body is in sessionserver/server (ksk_daemon.cpp).
#include "sessionserver/server/ksk_daemon.h"

int main(int argc, char** argv) {
    return ksk_daemon_main(argc, argv);
}
