/*
 * Reads the daemon's stanza file into a KskConfig and refuses it at the first problem, with a
 * message that names the file. ksk_read_config walks the stanzas and hands each entry to apply,
 * which checks and stores one value; afterwards it tests what no single entry can show, such as
 * settings that need each other. The Redis password comes last, from a file of its own. The work
 * is done on a local KskConfig, so the caller's object changes only when everything was accepted.
 */
#include "sessionserver/server/ksk_config.h"

#include <charconv>

#include "platform/ksutil/secret_file.h"
#include "sessionserver/core/vrs_stanza.h"
#include "webplugin/core/file/stanza.h"

namespace {

// The whole text must be one decimal number: "80x" stops before the end and is refused, as are "",
// "+5" and a number too large for int. *out keeps its value on failure.
bool number(const std::string& v, int min, int max, int* out) {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < min || n > max) {
        return false;
    }
    *out = n;
    return true;
}

// Letter case counts, so "Yes" is refused rather than taken for either value.
bool yes_no(const std::string& v, bool* out) {
    if (v == "yes" || v == "true") {
        *out = true;
    } else if (v == "no" || v == "false") {
        *out = false;
    } else {
        return false;
    }
    return true;
}

// Takes one entry; false with the reason for an unknown key or a bad value.
bool apply(const std::string& stanza, const std::string& key, const std::string& v, KskConfig& c,
           std::string* why) {
    // Branches that do not set ok take any text, an empty one included. Others store the value
    // before a failed check is reported at the end; the caller drops c when apply fails, so such a
    // value goes no further.
    bool ok = true;
    if (stanza == "store") {
        if (key == "type") {
            ok = v == "memory" || v == "redis";
            c.storeType = v;
        } else if (key == "address") {
            c.storeAddress = v;
        } else if (key == "user") {
            ok = !v.empty() && v.size() <= 256 && v.find_first_of(" \t") == std::string::npos;
            c.storeUser = v;
        } else if (key == "password-file") {
            ok = !v.empty();
            c.storePasswordFile = v;
        } else {
            *why = "unknown entry " + key;
            return false;
        }
    } else if (key == "listen") {
        // The last colon splits host from port, so an IPv6 address is written in brackets:
        // "[::1]:7000" gives port 7000 and the host "[::1]", which loses its brackets below. An
        // empty host, as in ":7000", is refused; port 0 is allowed.
        size_t colon = v.rfind(':');
        ok = colon != std::string::npos && colon > 0 &&
             number(v.substr(colon + 1), 0, 65535, &c.listenPort);
        c.listenHost = v.substr(0, colon == std::string::npos ? 0 : colon);
        if (c.listenHost.size() > 2 && c.listenHost.front() == '[' && c.listenHost.back() == ']') {
            c.listenHost = c.listenHost.substr(1, c.listenHost.size() - 2);
        }
    } else if (key == "port-file") {
        c.portFile = v;
    } else if (key == "pid-file") {
        c.pidFile = v;
    } else if (key == "allow-plain-http") {
        ok = yes_no(v, &c.allowPlainHttp);
    } else if (key == "ssl-keyfile") {
        c.keyFile = v;
    } else if (key == "ssl-keyfile-stash") {
        c.stashFile = v;
    } else if (key == "ssl-keyfile-label") {
        c.keyLabel = v;
    } else if (key == "ssl-client-cert") {
        ok = yes_no(v, &c.clientCert);
    } else if (key == "basic-auth-user") {
        // Basic authentication sends name and password joined by a colon, so a name that contains
        // one could not be told from the start of the password.
        ok = !v.empty() && v.find(':') == std::string::npos && v.size() <= 256;
        c.basicUser = v;
    } else if (key == "basic-auth-passwd-hash") {
        // A salted hash only: a password in clear is refused (and kept out of the message).
        if (v.rfind("$pbkdf2-sha256$", 0) != 0 || v.size() > 512) {
            *why = "bad value of " + key + ": not a $pbkdf2-sha256$ hash (ksksvd -hash-password)";
            return false;
        }
        c.basicHash = v;
    } else if (key == "admin-group") {
        ok = !v.empty() && v.size() <= 256;
        c.adminGroup = v;
    } else if (key == "max-connections") {
        ok = number(v, 1, 65536, &c.maxConnections);
    } else if (key == "realm") {
        ok = !v.empty() && v.size() <= c.service.limits.maxName;
        c.service.realm = v;
    } else if (key == "replica-set") {
        ok = !v.empty() && v.size() <= c.service.limits.maxName;
        // This entry may be repeated: each one adds a set, and a duplicate changes nothing.
        c.service.replicaSets.insert(v);
    } else if (key == "key-lifetime") {
        ok = number(v, 0, 365 * 86400, &c.keyLifetime);
    } else if (key == "session-lifetime") {
        ok = number(v, 0, 365 * 86400, &c.sessionLifetime);
    } else if (key == "log-file") {
        ok = !v.empty() && v.find_first_of(":;%") == std::string::npos;
        c.logFile = v;
    } else if (key == "log-generations") {
        ok = number(v, 0, 99, &c.logGenerations);
    } else if (key == "log-messages") {
        ok = number(v, 0, 1 << 30, &c.logMessages);
    } else if (key == "max-request") {
        int n = 0;
        // The bounds are 4096 and 64 << 20 = 67108864 bytes, and both fit the int that number
        // fills before the value becomes a size_t.
        ok = number(v, 4096, 64 << 20, &n);
        c.service.limits.maxEnvelope = static_cast<size_t>(n);
    } else {
        *why = "unknown entry " + key;
        return false;
    }
    if (!ok) {
        *why = "bad value of " + key + ": " + v;
    }
    return ok;
}

}  // namespace

bool ksk_read_config(const std::string& file, KskConfig* out, std::string* error) {
    uint32_t st = 0;
    vrsStzFile* h = vrsStzFileOpen(file.c_str(), VRS_STZ_READ_ONLY, &st);
    if (h == nullptr || st != 0) {
        vrsStzFileClose(h);
        *error = "cannot read " + file;
        return false;
    }
    KskConfig c;
    std::string why;
    gtwStanzaFile* f = h->stzFile;
    vrsStzMoveFirstStanza(h);
    while (why.empty() && f->stzStatus == 0 && f->stzStanza != nullptr) {
        std::string stanza = f->stzStanza;
        // An unknown stanza is an error and is not skipped, so a misspelled name does not go
        // unnoticed.
        if (stanza != "ksksvd" && stanza != "store") {
            why = "unknown stanza [" + stanza + "]";
            break;
        }
        if (gtwStzMoveFirstEntry(f)) {
            while (f->stzKey != nullptr) {
                if (!apply(stanza, f->stzKey, f->stzValue != nullptr ? f->stzValue : "", c,
                           &why)) {
                    why = "[" + stanza + "] " + why;
                    break;
                }
                if (!gtwStzMoveNextEntry(f)) {
                    break;
                }
            }
        }
        // A reason from apply, a parse error or the end of the stanzas stops the walk. The status
        // is tested before moving on, so that a malformed line can still be reported below.
        if (!why.empty() || f->stzStatus != 0 || !vrsStzMoveNextStanza(h)) {
            break;
        }
    }
    if (why.empty() && f->stzStatus != 0) {
        // A malformed line (its text masked where it may hold a secret).
        int32_t line = 0;
        const char* text = nullptr;
        if (gtwStzGetLineError(f, &line, &text) != 0) {
            why = "line " + std::to_string(line) + " is malformed: " + (text ? text : "");
        } else {
            why = "cannot read the file";
        }
    }
    // f comes from h, so the text of a line error is copied into why before this close.
    vrsStzFileClose(h);
    if (!why.empty()) {
        *error = file + ": " + why;
        return false;
    }
    if (!c.allowPlainHttp && (c.keyFile.empty() || c.stashFile.empty())) {
        *error = file + ": HTTPS needs ssl-keyfile and ssl-keyfile-stash";
        return false;
    }
    if (c.storeType == "redis" && c.storeAddress.empty()) {
        *error = file + ": [store] type = redis needs its address";
        return false;
    }
    if ((!c.storeUser.empty() || !c.storePasswordFile.empty()) && c.storeType != "redis") {
        *error = file + ": [store] user and password-file are for type = redis";
        return false;
    }
    if (!c.storeUser.empty() && c.storePasswordFile.empty()) {
        *error = file + ": [store] user needs password-file";
        return false;
    }
    // Comparing the two tests refuses a user without a hash as well as a hash without a user.
    if (c.basicUser.empty() != c.basicHash.empty()) {
        *error = file + ": basic-auth-user and basic-auth-passwd-hash go together";
        return false;
    }
    if (c.allowPlainHttp && !c.basicUser.empty()) {
        *error = file + ": basic-auth-user needs HTTPS (the password would cross in clear)";
        return false;
    }
    // The Redis password: from a file only its owner may read, never from the stanza file.
    if (!c.storePasswordFile.empty()) {
        if (!ks_read_secret_file(c.storePasswordFile, &c.storePassword, &why)) {
            *error = file + ": [store] password-file: " + why;
            return false;
        }
        if (c.storePassword.empty()) {
            *error = file + ": [store] password-file: " + c.storePasswordFile +
                     " holds no password on its first line";
            return false;
        }
    }
    *out = std::move(c);
    return true;
}
