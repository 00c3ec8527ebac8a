/*
 * Makes a password-protected PKCS#12 key file holding one self-signed RSA certificate and writes
 * the stash of its password beside it. A handle carries the path, password, key and certificate
 * from call to call. Creation claims the path with an empty file, making the certificate fills the
 * handle and writes the database through a temporary file, and stashing needs just the path and
 * password. Closing frees the handle. The calls take no lock, so a handle belongs to one thread at
 * a time.
 */
#include "platform/trvkit/trv_keymgmt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/trvkit/trv_stash.h"

// State behind the handle. The password stays in memory in clear because both the PKCS#12 export
// and the stash need it; TRVKM_CloseKeyDb wipes it.
struct trvkm_keydb_s {
    std::string path;
    std::string password;
    // Key and certificate are owned here, set together once signing has succeeded, and null until
    // then. A non-null cert therefore means that the database already has its certificate.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string label;
};

namespace {

constexpr int kMinimumBits = 2048;

// Writes the whole file through a new one beside it, owner-only, renamed over it.
int write_file(const std::string& path, const unsigned char* data, size_t length) {
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return TRVKM_ERR_IO;
    }
    // The mode given to open applies to a newly created file and is narrowed by the umask. A
    // ".new" file left from an earlier run keeps its old mode, so the mode is set again before the
    // first byte is written.
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < length;) {
        ssize_t n = write(fd, data + done, length - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // fsync and close stand before "&& ok" so that they run after a failed write too; otherwise
    // the descriptor would leak. The data reaches the disk before the rename, so the final name
    // does not come to point at a half-written file.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return TRVKM_ERR_IO;
    }
    return TRVKM_OK;
}

// Builds the PKCS#12 from the handle's key, certificate and label; the label becomes the
// friendlyName. The zeros leave the algorithms and iteration counts to the library's defaults.
int store(trvkm_keydb db) {
    PKCS12* p12 = PKCS12_create(db->password.c_str(), db->label.c_str(), db->key, db->cert,
                                nullptr, 0, 0, 0, 0, 0);
    if (p12 == nullptr) {
        return TRVKM_ERR_CRYPTO;
    }
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (n <= 0) {
        return TRVKM_ERR_CRYPTO;
    }
    int rc = write_file(db->path, der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return rc;
}

// "CN=web1.example" and "cn=web1.example" both give "web1.example"; a bare "web1" comes back
// unchanged.
std::string common_name(const char* dn) {
    std::string s = dn;
    if (s.size() > 3 && strncasecmp(s.c_str(), "CN=", 3) == 0) {
        s.erase(0, 3);
    }
    return s;
}

}  // namespace

extern "C" int TRVKM_Init(void) { return TRVKM_OK; }

extern "C" int TRVKM_CreateNewKeyDbFIPS(const char* path, const char* password, time_t,
                                        trvkm_keydb* db) {
    if (db == nullptr) {
        return TRVKM_ERR_ARGUMENT;
    }
    *db = nullptr;
    if (path == nullptr || *path == '\0' || password == nullptr || *password == '\0') {
        return TRVKM_ERR_ARGUMENT;
    }
    // The file is claimed at once, so that two makers cannot both take the name.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return errno == EEXIST ? TRVKM_ERR_EXISTS : TRVKM_ERR_IO;
    }
    // The claimed file stays empty until TRVKM_CreateSelfSignedCert stores the first certificate.
    close(fd);
    *db = new trvkm_keydb_s;
    (*db)->path = path;
    (*db)->password = password;
    return TRVKM_OK;
}

extern "C" int TRVKM_CreateSelfSignedCert(trvkm_keydb db, const char* label, int type,
                                          int signature, int bits, const char* dn, int days,
                                          long serial, int) {
    if (db == nullptr || label == nullptr || *label == '\0' || dn == nullptr ||
        common_name(dn).empty() || type != 1 || signature != 2 || days <= 0) {
        return TRVKM_ERR_ARGUMENT;
    }
    // One certificate per database: asking again for the same label gives TRVKM_ERR_LABEL, another
    // label TRVKM_ERR_ARGUMENT.
    if (db->cert != nullptr) {
        return db->label == label ? TRVKM_ERR_LABEL : TRVKM_ERR_ARGUMENT;
    }
    // A request for 1024 bits, or a negative number, becomes 2048, while 4096 stays 4096.
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits < kMinimumBits ? kMinimumBits : bits));
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr && X509_set_version(cert, 2) == 1;
    if (ok) {
        if (serial <= 0) {
            unsigned char r[8];
            ok = RAND_bytes(r, sizeof r) == 1;
            serial = 0;
            for (unsigned char c : r) {
                serial = (serial << 8) | c;
            }
            // Clearing the top bit keeps the serial positive, and a draw of zero becomes 1.
            serial &= 0x7fffffffffffffffL;
            serial = serial == 0 ? 1 : serial;
        }
        ok = ok && ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), serial) == 1;
        X509_NAME* name = X509_get_subject_name(cert);
        std::string cn = common_name(dn);
        // The chain stops at the first failing step. The issuer is set from the finished subject,
        // which makes the certificate self-issued, and signing comes last because the signature
        // covers the other fields. Widening days to long first keeps large lifetimes from
        // overflowing an int: 7300 days are 630720000 seconds, but 24856 days would already pass
        // the int limit.
        ok = ok &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                        -1, 0) == 1 &&
             X509_set_issuer_name(cert, name) == 1 &&
             X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
             X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 86400) !=
                 nullptr &&
             X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (!ok) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return TRVKM_ERR_CRYPTO;
    }
    db->key = key;
    db->cert = cert;
    db->label = label;
    return store(db);
}

extern "C" int TRVKM_StaskKeyDbPwd(trvkm_keydb db, const char* key_file) {
    if (db == nullptr || key_file == nullptr) {
        return TRVKM_ERR_ARGUMENT;
    }
    std::string stash = db->path;
    size_t slash = stash.rfind('/');
    size_t dot = stash.rfind('.');
    // A dot counts as a suffix only after the last slash: "/a.b/keys.kdb" gives "/a.b/keys.sth",
    // and "/a.b/keys" gives "/a.b/keys.sth" as well, not "/a.sth".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        stash.erase(dot);
    }
    stash += ".sth";
    return trv_stash_write_file(stash.c_str(), db->password.c_str(), key_file) == 0
               ? TRVKM_OK
               : TRVKM_ERR_IO;
}

extern "C" int TRVKM_CloseKeyDb(trvkm_keydb* db) {
    if (db == nullptr || *db == nullptr) {
        return TRVKM_ERR_ARGUMENT;
    }
    // The string's destructor does not clear its bytes, so the password is wiped before the
    // delete. The two free calls accept null, which covers a database closed without a
    // certificate.
    OPENSSL_cleanse((*db)->password.data(), (*db)->password.size());
    EVP_PKEY_free((*db)->key);
    X509_free((*db)->cert);
    delete *db;
    *db = nullptr;
    return TRVKM_OK;
}
