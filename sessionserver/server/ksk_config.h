// The daemon's stanza file: [ksksvd] (listener, TLS, realm, replica sets, lifetimes, bounds)
// and [store] (the back end); every entry is described in README.md beside this file.
#pragma once

#include <string>

#include "sessionserver/server/ksk_service.h"

struct KskConfig {
    std::string listenHost = "127.0.0.1";
    int listenPort = 9080;
    std::string portFile;
    std::string pidFile;
    bool allowPlainHttp = false;
    std::string keyFile;
    std::string stashFile;
    std::string keyLabel;
    bool clientCert = true;
    std::string basicUser;  // with basicHash: clients send this user and password (HTTP Basic)
    std::string basicHash;  // the password's salted hash
    std::string adminGroup = "ksv-admin";  // the registry group of the administrators
    int maxConnections = 1024;
    int keyLifetime = 3600;
    int sessionLifetime = 86400;
    std::string logFile;      // the messages' file; none: standard error
    int logGenerations = 5;   // rotated files kept beside it (log-file.1 ...)
    int logMessages = 10000;  // records in one file before it rotates (0: never rotates)
    std::string storeType = "memory";
    std::string storeAddress;
    std::string storeUser;          // the Redis ACL user; none: Redis's default user
    std::string storePasswordFile;  // the file the Redis password is read from
    std::string storePassword;      // read from that file (owner-only) with the stanza file
    KskServiceConfig service;
};

// Reads the file through the stanza editor of vrdsess-core; false with a reason for an
// unreadable file, a malformed line, an unknown stanza or entry, a value out of range or
// settings that do not go together.
bool ksk_read_config(const std::string& file, KskConfig* out, std::string* error);
