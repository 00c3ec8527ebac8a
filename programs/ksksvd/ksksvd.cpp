// The session management server's daemon; its body is in sessionserver/server (ksk_daemon.cpp),
// which stands beside this room rather than below it, so the entry point is declared here.
int ksk_daemon_main(int argc, char** argv);

int main(int argc, char** argv) {
    return ksk_daemon_main(argc, argv);
}
