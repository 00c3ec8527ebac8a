/*
 * Turns a stub's secure settings into a running TLS connection in stages: the texts are parsed
 * into settings, their cache key finds or creates a toolkit environment, and a session opened on
 * it handshakes over the caller's socket. The toolkit moves its bytes through io_read and
 * io_write, which find the descriptor, the time-out and the expiry flag in the session's Io
 * record. The environment map is process-wide and guarded by g_envMutex. A session must be open
 * before read or write, since both use the Io record that open creates and close frees.
 */
#include "webruntime/soap/vrwsoap_tls.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/trvkit/trv_ssl.h"
#include "webruntime/webcore/timed_io.h"

namespace {

std::string kit_error(const char* what, int rc) {
    return std::string(what) + ": " + trv_strerror(rc) + " (" + std::to_string(rc) + ")";
}

// The match is exact and case-sensitive, so "TRUE" counts as false, as does an empty text.
bool is_true(std::string_view v) {
    return v == "true" || v == "yes" || v == "on" || v == "1";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// user_data points at the bytes of an Io pointer, not at the Io itself, because open registers the
// pointer's value as the buffer. memcpy reads it back without assuming alignment.
VRWSOAPTlsSession::Io* io_of(void* user_data) {
    VRWSOAPTlsSession::Io* io = nullptr;
    std::memcpy(&io, user_data, sizeof io);
    return io;
}

// The toolkit sees just -1 for an expired wait, so the flag in Io is what lets open, read and
// write tell a time-out from another failure.
int io_transfer(bool write, void* buffer, int length, void* user_data) {
    VRWSOAPTlsSession::Io* io = io_of(user_data);
    ksw_timeval tv{io->timeout, 0};
    int timed_out = 0;
    char* bytes = static_cast<char*>(buffer);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the process.
    int n = write ? ksw_timed_write(io->fd, bytes, length, MSG_NOSIGNAL,
                                    io->timeout > 0 ? &tv : nullptr, &timed_out)
                  : ksw_timed_read(io->fd, bytes, length, 0, io->timeout > 0 ? &tv : nullptr,
                                   &timed_out);
    if (timed_out != 0) {
        io->timedOut = true;
        return -1;
    }
    return n;
}

int io_read(int, void* buffer, int length, void* user_data) {
    return io_transfer(false, buffer, length, user_data);
}

int io_write(int, void* buffer, int length, void* user_data) {
    return io_transfer(true, buffer, length, user_data);
}

std::mutex g_envMutex;
// The map is allocated once and not destroyed, so it stays usable while other static objects are
// torn down at exit. The caller must hold g_envMutex.
std::map<std::string, std::weak_ptr<VRWSOAPTlsEnvironment>>& environments() {
    static auto* m = new std::map<std::string, std::weak_ptr<VRWSOAPTlsEnvironment>>;
    return *m;
}

}  // namespace

// Parses into a local and assigns *out only on success, so a refused text leaves the caller's
// settings as they were. A key given twice keeps its last value.
bool VRWSOAPTlsSettings::fromSecureSettings(const char* const settings[8], VRWSOAPTlsSettings* out,
                                            std::string* error) {
    VRWSOAPTlsSettings s;
    const char* first = settings[0];
    // An '=' anywhere in setting 0 selects the pair form, and settings 1 to 7 are then not read.
    if (first != nullptr && std::strchr(first, '=') != nullptr) {
        std::string_view rest(first);
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            // Empty pieces are skipped, so a trailing ';' or a doubled ";;" is no error.
            if (trim(pair).empty()) {
                continue;
            }
            // The split is at the first '=', so a value may hold more of them:
            // "ssl-valid-server-dn=CN=dsess,O=Org" gives the value "CN=dsess,O=Org".
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos) {
                *error = "SSL setting without '=': " + std::string(pair);
                return false;
            }
            std::string_view key = trim(pair.substr(0, eq));
            std::string value(trim(pair.substr(eq + 1)));
            if (key == "ssl-keyfile") {
                s.keyFile = value;
            } else if (key == "ssl-keyfile-stash") {
                s.stashFile = value;
            } else if (key == "ssl-keyfile-label") {
                s.keyLabel = value;
            } else if (key == "ssl-valid-server-dn") {
                s.validServerDN = value;
            } else if (key == "ssl-fips-enabled") {
                s.fips = is_true(value);
            } else {
                *error = "unknown SSL setting " + std::string(key);
                return false;
            }
        }
    } else {
        // The positional form carries no server DN, and its settings 3, 4, 5 and 7 are ignored.
        s.keyFile = first != nullptr ? first : "";
        s.stashFile = settings[1] != nullptr ? settings[1] : "";
        s.keyLabel = settings[2] != nullptr ? settings[2] : "";
        s.fips = settings[6] != nullptr && is_true(settings[6]);
    }
    *out = std::move(s);
    return true;
}

std::string VRWSOAPTlsSettings::cacheKey() const {
    // Zero bytes cannot occur in the texts, so they separate the fields unambiguously.
    std::string k = keyFile;
    // Empty fields still add their separator, which keeps equal texts in different fields apart.
    // With "|" for the zero byte and no label, the single DN "CN=a" ends the key in "||CN=a|-",
    // while the same DN as a list entry ends it in "|||CN=a|-".
    for (const std::string* p : {&stashFile, &keyLabel, &validServerDN}) {
        k += '\0';
        k += *p;
    }
    for (const std::string& dn : validServerDNs) {
        k += '\0';
        k += dn;
    }
    k += '\0';
    k += fips ? 'F' : '-';
    return k;
}

// Must not take g_envMutex: when set-up fails, get drops its half-made environment while still
// holding that lock, and locking again here would deadlock.
VRWSOAPTlsEnvironment::~VRWSOAPTlsEnvironment() {
    if (env_ != nullptr) {
        trv_environment_close(&env_);
    }
}

std::shared_ptr<VRWSOAPTlsEnvironment> VRWSOAPTlsEnvironment::get(
    const VRWSOAPTlsSettings& settings, std::string* error) {
    if (settings.keyFile.empty()) {
        *error = "no ssl-keyfile: the server's certificate cannot be verified";
        return nullptr;
    }
    std::string key = settings.cacheKey();
    // Held through the whole set-up, so two threads asking for the same settings cannot both build
    // an environment; the second finds the first one's entry.
    std::lock_guard<std::mutex> lock(g_envMutex);
    auto& map = environments();
    auto it = map.find(key);
    if (it != map.end()) {
        if (auto alive = it->second.lock()) {
            return alive;
        }
    }
    // The constructor is private, which rules out make_shared here.
    std::shared_ptr<VRWSOAPTlsEnvironment> e(new VRWSOAPTlsEnvironment(settings));
    int rc = trv_environment_open(&e->env_);
    if (rc != 0) {
        *error = kit_error("trv_environment_open", rc);
        return nullptr;
    }
    // Both helpers share rc and do nothing once it is non-zero, so the calls below can run in
    // sequence and the first failure is the one reported. Empty texts leave their attribute unset.
    auto set_buffer = [&](int id, const std::string& v) {
        return v.empty() || rc != 0 ? rc
                                    : (rc = trv_attribute_set_buffer(e->env_, id, v.c_str(), 0));
    };
    auto set_enum = [&](int id, int v) {
        return rc != 0 ? rc : (rc = trv_attribute_set_enum(e->env_, id, v));
    };
    // TLS 1.0 and 1.1 stay off: the session service speaks TLS 1.2 or later.
    set_enum(TRV_SESSION_TYPE, TRV_CLIENT_SESSION);
    set_enum(TRV_PROTOCOL_TLSV1, TRV_PROTOCOL_TLSV1_OFF);
    set_enum(TRV_PROTOCOL_TLSV11, TRV_PROTOCOL_TLSV11_OFF);
    set_buffer(TRV_KEYRING_FILE, settings.keyFile);
    set_buffer(TRV_KEYRING_STASH_FILE, settings.stashFile);
    set_buffer(TRV_KEYRING_LABEL, settings.keyLabel);
    if (settings.fips) {
        set_enum(TRV_FIPS_MODE_PROCESSING, TRV_FIPS_MODE_ON);
    }
    if (rc != 0) {
        *error = kit_error("setting the SSL environment", rc);
        return nullptr;
    }
    rc = trv_environment_init(e->env_);
    if (rc != 0) {
        *error = kit_error(("opening the key database " + settings.keyFile).c_str(), rc);
        return nullptr;
    }
    // Entered only after a successful initialisation, so no caller can be handed a partly set up
    // environment. An expired entry under the same key is overwritten.
    map[key] = e;
    // Entries whose environment has gone are dropped as new ones come.
    for (auto i = map.begin(); i != map.end();) {
        i = i->second.expired() ? map.erase(i) : std::next(i);
    }
    return e;
}

bool VRWSOAPTlsSession::open(std::shared_ptr<VRWSOAPTlsEnvironment> env, int fd,
                             const std::string& host, int timeout, std::string* error) {
    // Reopening ends the former connection first, while its own Io record still exists.
    close();
    io_ = std::make_unique<Io>();
    io_->fd = fd;
    io_->timeout = timeout;
    int rc = trv_secure_soc_open(env->env_, &conn_);
    // The reason is stored before close, which releases the environment that owns the label and
    // the accepted DNs.
    auto fail = [&](const std::string& why) {
        *error = why;
        close();
        return false;
    };
    if (rc != 0) {
        return fail(kit_error("trv_secure_soc_open", rc));
    }
    env_ = std::move(env);
    trv_io_callback cb{};
    cb.read = io_read;
    cb.write = io_write;
    Io* io = io_.get();
    rc = trv_attribute_set_callback(conn_, TRV_IO_CALLBACK, &cb);
    if (rc == 0) {
        rc = trv_attribute_set_buffer(conn_, TRV_USER_DATA, reinterpret_cast<const char*>(&io),
                                      static_cast<int>(sizeof io));
    }
    if (rc == 0) {
        rc = trv_attribute_set_numeric_value(conn_, TRV_FD, fd);
    }
    // The toolkit takes a client session's certificate from the connection: the label names
    // the one this client presents.
    const std::string& label = env_->settings().keyLabel;
    if (rc == 0 && !label.empty()) {
        rc = trv_attribute_set_buffer(conn_, TRV_KEYRING_LABEL, label.c_str(), 0);
        if (rc != 0) {
            return fail("the client certificate '" + label + "' is not in the key database (" +
                        kit_error("trv_attribute_set_buffer", rc) + ")");
        }
    }
    in6_addr any{};
    if (rc == 0 && inet_pton(AF_INET, host.c_str(), &any) != 1 &&
        inet_pton(AF_INET6, host.c_str(), &any) != 1) {
        rc = trv_attribute_set_buffer(conn_, TRV_SSL_EXTN_SERVERNAME, host.c_str(), 0);
    }
    if (rc != 0) {
        return fail(kit_error("setting up the SSL connection", rc));
    }
    rc = trv_secure_soc_init(conn_);
    if (rc != 0) {
        // Tested before rc, since the handshake's return code alone does not show that a call-back
        // gave up waiting.
        if (io_->timedOut) {
            return fail("time-out during the SSL handshake");
        }
        return fail(rc == TRV_ERR_BAD_CERT ? "the server's certificate is not trusted"
                                           : kit_error("SSL handshake", rc));
    }
    // The certificate must name the host the member's URL names (or its address).
    if (trv_check_partner_host(conn_, host.c_str()) != 0) {
        return fail("the server's certificate does not name " + host);
    }
    const VRWSOAPTlsSettings& wanted = env_->settings();
    // This narrows what the chain and host checks already let through; it does not replace them.
    if (!wanted.validServerDN.empty() || !wanted.validServerDNs.empty()) {
        trv_cert_data_elem* elems = nullptr;
        int count = 0;
        std::string dn;
        bool found = false;
        if (trv_attribute_get_cert_info(conn_, TRV_PARTNER_CERT_INFO, &elems, &count) == 0) {
            for (int i = 0; i < count && !found; ++i) {
                if (elems[i].cert_data_id == TRV_CERT_SUBJECT_DN) {
                    dn.assign(elems[i].cert_data, static_cast<size_t>(elems[i].cert_data_l));
                    found = true;
                }
            }
        }
        if (!found) {
            return fail("the server presented no certificate subject");
        }
        // The whole text is compared, so "CN=a, O=b" with a space does not match "CN=a,O=b".
        if (dn != wanted.validServerDN &&
            std::find(wanted.validServerDNs.begin(), wanted.validServerDNs.end(), dn) ==
                wanted.validServerDNs.end()) {
            return fail("the server's certificate DN '" + dn + "' is not an accepted DN");
        }
    }
    return true;
}

// The time-out applies to each call-back transfer, so a read that needs several can take longer in
// total. The flag is cleared first so that an earlier expiry is not reported again.
int VRWSOAPTlsSession::read(char* buffer, int size, int timeout, bool* timedOut) {
    io_->timeout = timeout;
    io_->timedOut = false;
    int n = 0;
    int rc = trv_secure_soc_read(conn_, buffer, size, &n);
    *timedOut = io_->timedOut;
    if (rc == TRV_ERR_SOCKET_CLOSED) {
        return 0;
    }
    return rc == 0 && n > 0 ? n : -1;
}

// Makes one attempt and returns the count moved, which the caller must compare with length. A
// count of zero is reported as -1.
int VRWSOAPTlsSession::write(const char* data, int length, int timeout, bool* timedOut) {
    io_->timeout = timeout;
    io_->timedOut = false;
    int n = 0;
    int rc = trv_secure_soc_write(conn_, data, length, &n);
    *timedOut = io_->timedOut;
    return rc == 0 && n > 0 ? n : -1;
}

void VRWSOAPTlsSession::close() {
    // Does nothing on a closed session, so open, its failure path and the destructor can all call
    // it. The wait is capped at 2 seconds: 30 becomes 2, no limit (0) becomes 2, and 1 stays 1.
    if (conn_ != nullptr) {
        // The closing alert may not hold the caller up for long.
        io_->timeout = io_->timeout > 0 && io_->timeout < 2 ? io_->timeout : 2;
        trv_secure_soc_close(&conn_);
        conn_ = nullptr;
    }
    // The environment and Io go after the connection, because the closing alert is still written
    // through io_write, which reads Io.
    env_.reset();
    io_.reset();
}
