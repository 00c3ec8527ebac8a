// Registration of a server with the policy server: a record in the server registry
// directory, the server's key database with a self-signed certificate and its stash in the
// key-file directory, the server's identity as a registry user in its groups, and that
// identity written into its configuration file.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "platform/trvkit/trv_keymgmt.h"
#include "webruntime/ksadminapi/admin_objects.h"
#include "webruntime/ksadminapi/ksadminapi.h"
#include "webruntime/ksadminapi/server_task.h"

namespace {

constexpr char kManageServers[] = "/Management/Server";
constexpr char kStanza[] = "aznapi-configuration";

int fail(kqadmin_response* resp, uint32_t code, const std::string& text) {
    return kqadmin_answer(resp, KQADMIN_FAILURE, code, text.c_str());
}

// A server or host name that can name files: no separators, dots alone or control characters.
bool file_name_part(const char* name) {
    if (name == nullptr || *name == '\0' || strlen(name) > 128 || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0) {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7f || strchr("/\\=[]#;", c) != nullptr) {
            return false;
        }
    }
    return true;
}

std::string record_path(const char* server, const char* host) {
    return ksadmin::server_dir() + "/" + server + "@" + host + ".registration";
}

std::string in_dir(std::string dir, const std::string& file) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir + "/" + file;
}

// A password for the key database: 32 letters and digits from the random source, unbiased.
bool new_password(std::string* out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    out->clear();
    while (out->size() < 32) {
        unsigned char b[32];
        if (RAND_bytes(b, sizeof b) != 1) {
            return false;
        }
        for (unsigned char c : b) {
            if (c < 248 && out->size() < 32) {  // 248 = 4 * 62
                out->push_back(kAlphabet[c % 62]);
            }
        }
    }
    return true;
}

// Makes the key database and its stash; false (and the answer) on failure. *made tells
// whether the files are this call's (an existing database is never taken over or removed).
bool make_key_files(const std::string& kdb, const std::string& seal_key, const char* server,
                    const char* host, bool* made, kqadmin_response* resp) {
    *made = false;
    std::string password;
    if (!new_password(&password)) {
        fail(resp, KQADMIN_E_REGISTRY, "No random password for the key database");
        return false;
    }
    trvkm_keydb db = nullptr;
    int rc = TRVKM_CreateNewKeyDbFIPS(kdb.c_str(), password.c_str(), 0, &db);
    OPENSSL_cleanse(password.data(), password.size());
    if (rc != TRVKM_OK) {
        fail(resp, KQADMIN_E_FILE,
             "The key database " + kdb + (rc == TRVKM_ERR_EXISTS ? " exists already"
                                                                 : " cannot be made"));
        return false;
    }
    *made = true;
    std::string dn = std::string("CN=") + server + "/" + host;
    rc = TRVKM_CreateSelfSignedCert(db, server, 1, 2, 2048, dn.c_str(), 7300, 0, 1);
    if (rc == TRVKM_OK) {
        rc = TRVKM_StaskKeyDbPwd(db, seal_key.c_str());
    }
    TRVKM_CloseKeyDb(&db);
    if (rc != TRVKM_OK) {
        fail(resp, KQADMIN_E_FILE, "The key database " + kdb + " or its stash cannot be made");
        return false;
    }
    return true;
}

// The DN of a new entry named cn=<name> in the container of the entry at `dn` (empty when
// that has none).
std::string beside(const std::string& dn, const std::string& name) {
    for (size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == '\\') {
            ++i;
        } else if (dn[i] == ',') {
            return "cn=" + ksreg::ldap_dn_escape(name) + dn.substr(i);
        }
    }
    return "";
}

// Takes the identity out of the groups and the registry; a group or user already gone is
// passed over. False (and the answer) when the registry refuses or cannot be reached.
bool drop_identity(ksreg::Registry* reg, const std::string& identity,
                   const std::vector<std::string>& groups, kqadmin_response* resp) {
    for (const std::string& g : groups) {
        uint32_t st = reg->remove_group_members(g, {identity});
        if (st != ksreg::REG_OK && st != ksreg::REG_NO_SUCH_OBJECT) {
            kqadmin_registry_answer(st, resp);
            return false;
        }
    }
    uint32_t st = reg->delete_user(identity);
    if (st != ksreg::REG_OK && st != ksreg::REG_NO_SUCH_OBJECT) {
        kqadmin_registry_answer(st, resp);
        return false;
    }
    return true;
}

// Makes the server's registry user, in the container of its first group, and puts it into
// the groups. The user has no password: the server proves who it is with the certificate of
// its key database. A user of that name that exists already is not taken over. False (and
// the answer) on failure, with what was made taken back.
bool make_identity(ksreg::Registry* reg, const std::string& identity,
                   const std::vector<std::string>& groups, kqadmin_response* resp) {
    std::string dn;
    ksreg::Group first;
    if (!groups.empty() && reg->find_group(groups[0], &first) == ksreg::REG_OK) {
        dn = beside(first.dn, identity);
    }
    uint32_t st = reg->create_user(identity, dn);
    if (st == ksreg::REG_ALREADY_EXISTS) {
        fail(resp, KQADMIN_E_EXISTS, "The user '" + identity + "' exists already");
        return false;
    }
    if (st != ksreg::REG_OK) {
        kqadmin_registry_answer(st, resp);
        return false;
    }
    std::vector<std::string> joined;
    for (const std::string& g : groups) {
        st = reg->add_group_members(g, {identity});
        if (st != ksreg::REG_OK) {
            if (st == ksreg::REG_NO_SUCH_OBJECT) {
                fail(resp, KQADMIN_E_NO_GROUP, "The group '" + g + "' does not exist");
            } else {
                kqadmin_registry_answer(st, resp);
            }
            drop_identity(reg, identity, joined, nullptr);
            return false;
        }
        joined.push_back(g);
    }
    return true;
}

bool store(ZStanzaFileProperties& p, const std::string& path, kqadmin_response* resp) {
    try {
        p.store(path.c_str());
        return true;
    } catch (const ZIOException& e) {
        fail(resp, KQADMIN_E_FILE, path + " cannot be written: " + strerror(e.getErrorNumber()));
        return false;
    }
}

}  // namespace

namespace {

// The registration of both calls; `password` (null for none) goes into conf sealed.
int configure_server(kqadmin_context ctx, const char* conf, const char* keydir,
                     const char* server, const char* host, uint32_t port,
                     const std::vector<std::string>& group_names, const char* description,
                     const char* password, kqadmin_response* resp) {
    if (conf == nullptr || *conf == '\0' || keydir == nullptr || *keydir == '\0' ||
        !file_name_part(server) || !file_name_part(host) || port == 0 || port > 65535 ||
        (password != nullptr && (*password == '\0' || strlen(password) > 255))) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable argument");
    }
    if (!kqadmin_may_manage(ctx, kManageServers, resp)) {
        return KQADMIN_FAILURE;
    }
    ZStanzaFileProperties config;
    try {
        config.load(conf);
    } catch (const ZException&) {
        return fail(resp, KQADMIN_E_FILE, std::string("The configuration file ") + conf +
                                              " cannot be read");
    }
    // The stash is sealed under the settings' obfuscation key: without a usable one nothing
    // is made.
    std::string seal_key;
    std::string key_bytes;
    bool key_ok =
        ks_obfuscation_key_file(&seal_key) && ks_read_secret_key_file(seal_key, &key_bytes);
    OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
    if (!key_ok) {
        return fail(resp, KQADMIN_E_FILE, "No usable obfuscation key to seal the stash with");
    }
    std::string sealed_password;
    if (password != nullptr && !ks_obfuscate_value(password, &sealed_password)) {
        return fail(resp, KQADMIN_E_FILE, "The server's password cannot be sealed");
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return fail(resp, KQADMIN_E_NO_SERVER, "The registry cannot be used");
    }
    std::string error;
    if (!ksadmin::make_server_dir(&error)) {
        return fail(resp, KQADMIN_E_REGISTRY, error);
    }
    // The record is claimed first: a second registration of the server on the host fails
    // before it touches any file.
    std::string record = record_path(server, host);
    int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        bool exists = errno == EEXIST;
        int r = fail(resp, exists ? KQADMIN_E_EXISTS : KQADMIN_E_REGISTRY,
                     std::string("The server ") + server + " on " + host +
                         (exists ? " is registered already" : " cannot be registered"));
        if (exists && resp != nullptr) {
            kqadmin_set_reason(*resp, 1);
        }
        return r;
    }
    close(fd);
    std::string kdb = in_dir(keydir, std::string(server) + ".kdb");
    std::string sth = in_dir(keydir, std::string(server) + ".sth");
    std::string identity = std::string(server) + "/" + host;
    ZStanzaFileProperties rec;
    rec.setProperty("server", "name", server);
    rec.setProperty("server", "host", host);
    rec.setProperty("server", "identity", identity.c_str());
    rec.setProperty("server", "admin-port", std::to_string(port).c_str());
    for (const std::string& g : group_names) {
        rec.addValue("server", "group", g.c_str());
    }
    rec.setProperty("server", "key-file", kdb.c_str());
    rec.setProperty("server", "stash-file", sth.c_str());
    if (description != nullptr && strpbrk(description, "\r\n") == nullptr) {
        rec.setProperty("server", "description", description);
    }
    bool made = false;
    bool ok = make_key_files(kdb, seal_key, server, host, &made, resp);
    bool user_made = ok && make_identity(reg, identity, group_names, resp);
    ok = user_made;
    if (ok) {
        config.setProperty(kStanza, "ks-user-name", identity.c_str());
        config.setProperty(kStanza, "azn-app-host", host);
        config.setProperty("ssl", "ssl-keyfile", kdb.c_str());
        config.setProperty("ssl", "ssl-keyfile-stash", sth.c_str());
        config.setProperty("ssl", "ssl-keyfile-label", server);
        if (password != nullptr) {
            config.setProperty(kStanza, "ks-user-pwd", sealed_password.c_str());
        }
        ok = store(rec, record, resp) && store(config, conf, resp);
    }
    if (!ok) {
        // Nothing of a failed registration stays behind, and nothing it did not make goes.
        if (user_made) {
            drop_identity(reg, identity, group_names, nullptr);
        }
        if (made) {
            unlink(kdb.c_str());
            unlink(sth.c_str());
        }
        unlink(record.c_str());
        return KQADMIN_FAILURE;
    }
    return kqadmin_answer(resp, KQADMIN_SUCCESS);
}

std::vector<std::string> names_of(const char* const* groups, size_t most) {
    std::vector<std::string> names;
    for (size_t i = 0; groups != nullptr && i < most && groups[i] != nullptr; ++i) {
        names.emplace_back(groups[i]);
    }
    return names;
}

}  // namespace

extern "C" int kqadmin_cfg_configureserver3(kqadmin_context ctx, const char* conf,
                                            const char* keydir, const char* server,
                                            const char* host, int, int, int, uint32_t port, int,
                                            int, int, int, int, const char* const* groups,
                                            const char* description, kqadmin_response* resp) {
    return configure_server(ctx, conf, keydir, server, host, port, names_of(groups, SIZE_MAX),
                            description, nullptr, resp);
}

extern "C" int kqadmin_cfg_configureserver4(kqadmin_context ctx, const char* conf,
                                            const char* keydir, const char* server,
                                            const char* host, int, const char* password, int,
                                            uint32_t port, int, int, int, int, int group_count,
                                            const char* const* groups, const char* description,
                                            kqadmin_response* resp, int) {
    if (password == nullptr || group_count < 0) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable argument");
    }
    return configure_server(ctx, conf, keydir, server, host, port,
                            names_of(groups, static_cast<size_t>(group_count)), description,
                            password, resp);
}

extern "C" int kqadmin_cfg_unconfigureserver(kqadmin_context ctx, const char* conf,
                                             const char* server, const char* host,
                                             kqadmin_response* resp) {
    if (conf == nullptr || !file_name_part(server) || !file_name_part(host)) {
        return fail(resp, KQADMIN_E_BAD_ARGUMENT, "Missing or unusable argument");
    }
    if (!kqadmin_may_manage(ctx, kManageServers, resp)) {
        return KQADMIN_FAILURE;
    }
    std::string record = record_path(server, host);
    auto unregistered = [&](bool missing) {
        return fail(resp, missing ? KQADMIN_E_NO_SUCH_SERVER : KQADMIN_E_REGISTRY,
                    std::string("The server ") + server + " on " + host +
                        (missing ? " is not registered" : " cannot be unregistered"));
    };
    ZStanzaFileProperties rec;
    try {
        rec.load(record.c_str());
    } catch (const ZException&) {
        return unregistered(access(record.c_str(), F_OK) != 0 && errno == ENOENT);
    }
    // The identity goes first: while it stays, so does the record that names it, and a
    // later run can take it out.
    const char* identity = rec.getProperty("server", "identity");
    if (identity != nullptr && *identity != '\0') {
        ksreg::Registry* reg = ksreg::registry();
        if (reg == nullptr) {
            return fail(resp, KQADMIN_E_NO_SERVER, "The registry cannot be used");
        }
        if (!drop_identity(reg, identity, rec.entryValues("server", "group"), resp)) {
            return KQADMIN_FAILURE;
        }
    }
    if (unlink(record.c_str()) != 0) {
        return unregistered(errno == ENOENT);
    }
    return kqadmin_answer(resp, KQADMIN_SUCCESS);
}
