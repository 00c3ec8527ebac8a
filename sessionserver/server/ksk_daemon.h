// The session management server's daemon ksksvd: reads its stanza file, opens the store,
// serves the session service over HTTPS (or plain HTTP when allowed) with one thread per
// connection, rolls the signing keys, and stops on SIGTERM or SIGINT once the open long polls
// are answered.
#pragma once

// The program's whole body; the exit status: 0, 1 when the stanza file is refused, 2 for a
// usage error, 3 when the start fails otherwise (a port or PID file that another process holds).
int ksk_daemon_main(int argc, char** argv);
