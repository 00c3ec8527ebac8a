// Environments and secure connections of the toolkit layer over OpenSSL 3. An environment's
// data lives in a shared record, so that connections opened on it stay valid when the
// environment handle is closed first.
#include "platform/trvkit/trv_ssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/trvkit/trv_cert_info.h"
#include "platform/trvkit/trv_stash.h"

namespace {

// Atomic because trv_set_log_function may change it while other threads are logging. Null sends
// the notes to standard error.
std::atomic<void (*)(const char*)> g_log{nullptr};

void note(const std::string& text) {
    // The pointer is loaded once into a local, so a concurrent change to null cannot fall between
    // the test and the call.
    auto* log = g_log.load();
    if (log != nullptr) {
        log(text.c_str());
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

// Holds plain pointers without reference counting: copying an entry does not add an owner. The
// entries in EnvData::keys own the objects, and its destructor frees them.
struct KeyEntry {
    std::string label;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;  // personal certificates only
};

// What an environment holds; shared by the handle and every connection opened on it.
struct EnvData {
    // The context's app data points back to this record, which is how the session-cache
    // call-backs, which get no other argument for it, find their environment.
    SSL_CTX* ctx = nullptr;
    // Set at the very end of trv_environment_init. Connections cannot be opened before that, and a
    // second init is refused after it.
    bool initialised = false;
    // The index is shared: the same position names the version in kVersions, and the first three
    // positions name it in cipher_lists as well.
    bool protocol_on[4] = {true, true, true, true};  // TLS 1.0, 1.1, 1.2, 1.3
    // key_pw wins over key_stash when both are set. An empty key_label selects the first
    // certificate that has a private key.
    std::string key_file, key_pw, key_stash, key_label;
    int session_type = TRV_CLIENT_SESSION;
    int client_auth = TRV_CLIENT_AUTH_NONE;
    bool fips = false;
    bool ocsp_enable = false, ocsp_nonce_gen = false, ocsp_nonce_check = false;
    std::string ocsp_url, ocsp_proxy;
    int ocsp_proxy_port = 0;
    int ocsp_max_response = 0;
    bool have_sid_cache = false;
    // The call-backs in sid are complete whenever have_sid_cache is true, since
    // trv_attribute_set_callback refuses a set with a null member.
    trv_sid_cache_callback sid{};
    trv_reset_session_type_callback reset = nullptr;
    // Filled by load_keydb in file order. find and personal return pointers into this vector, so
    // it must not grow while such a pointer is in use.
    std::vector<KeyEntry> keys;
    std::vector<std::pair<std::string, std::string>> sni;  // server name, label
    // Backs the pointers that trv_attribute_get_buffer hands out for the environment; the next
    // such call overwrites the text.
    std::string readback;
    // What the last failed trv_environment_init found wrong, naming the file; empty otherwise.
    std::string error_detail;
    // Cipher lists of TLS 1.0, 1.1 and 1.2 (OpenSSL names), as set.
    std::optional<std::string> cipher_lists[3];

    // Runs when the last owner lets go, whether that is the environment handle or a connection.
    // The context is freed inside the body, while the members that its call-backs read through the
    // app data still exist.
    ~EnvData() {
        for (KeyEntry& k : keys) {
            X509_free(k.cert);
            EVP_PKEY_free(k.key);
        }
        SSL_CTX_free(ctx);
    }
    // Looks at signer certificates too, unlike personal. Labels are compared exactly, and the
    // first of several equal ones wins.
    const KeyEntry* find(const std::string& label) const {
        for (const KeyEntry& k : keys) {
            if (k.label == label) {
                return &k;
            }
        }
        return nullptr;
    }
    // With the entries "CA" (no key) and "web" (key), an empty label gives "web" and the label
    // "CA" gives null, although find("CA") succeeds. Comparing the two results tells a missing
    // certificate from one without a key.
    const KeyEntry* personal(const std::string& label) const {
        for (const KeyEntry& k : keys) {
            if (k.key != nullptr && (label.empty() || k.label == label)) {
                return &k;
            }
        }
        return nullptr;
    }
};

using ResumeKey = std::array<unsigned char, 16>;

}  // namespace

// One handle type serves environments and connections, and is_connection tells them apart. The
// entry points test it first because ssl stays null in an environment handle.
struct trv_handle_s {
    bool is_connection = false;
    std::shared_ptr<EnvData> env;
    // Connection members.
    SSL* ssl = nullptr;
    // Must be set through TRV_FD before trv_secure_soc_init, which refuses a negative value. The
    // descriptor is not closed together with the connection.
    int fd = -1;
    // A null read or write member falls back to recv or send on fd, and a null sockopt member is
    // skipped.
    trv_io_callback io{};
    std::string user_data;
    // Stays true after a later failure, so that certificate and revocation details can still be
    // read; failed is what stops reads and writes.
    bool handshaken = false;
    bool failed = false;
    // Says that resume_key names a slot in the resumption table, even if no session is stored
    // there yet. Without this flag a value of sixteen zeros could not be told from "not set".
    bool has_resume_key = false;
    bool reset_pending = false;  // trv_secure_soc_misc asked for a new handshake
    bool peer_eof = false;       // a read found the peer's end of the stream
    ResumeKey resume_key{};
    std::string unknown_subject;
    // Holds the last value read by trv_attribute_get_buffer on this connection; the pointer given
    // out is good until the next such call or the close.
    std::string readback;
    // cert_elements points into these strings, so the two are refilled together and live as long
    // as the connection.
    std::vector<std::string> cert_texts;
    std::vector<trv_cert_data_elem> cert_elements;
    std::optional<std::string> cipher_lists[3];  // a connection's own, over the environment's
};

namespace {

// Resumption values: 16 random bytes naming a held client session. The table is bounded; the
// oldest values go first.
class ResumeTable {
  public:
    // Takes over the caller's reference to s. Every path either stores it or replaces an older
    // session with it, so the caller must not free it afterwards.
    void put(const ResumeKey& key, SSL_SESSION* s) {
        std::lock_guard<std::mutex> g(m_);
        auto it = map_.find(key);
        // A known key keeps its place in the eviction order and just gets the newer session.
        // Adding it to order_ again would let one key take up two places.
        if (it != map_.end()) {
            SSL_SESSION_free(it->second);
            it->second = s;
            return;
        }
        map_[key] = s;
        order_.push_back(key);
        // Storing the 4097th distinct key drops the first one stored. Use does not renew a key:
        // the order is that of first insertion.
        while (order_.size() > kMax) {
            auto old = map_.find(order_.front());
            if (old != map_.end()) {
                SSL_SESSION_free(old->second);
                map_.erase(old);
            }
            order_.pop_front();
        }
    }
    // A new reference, or null.
    SSL_SESSION* get(const ResumeKey& key) {
        std::lock_guard<std::mutex> g(m_);
        auto it = map_.find(key);
        if (it == map_.end()) {
            return nullptr;
        }
        // The reference is added while the lock is held; otherwise a put on another thread could
        // free the session between the lookup and the caller's use of it.
        SSL_SESSION_up_ref(it->second);
        return it->second;
    }

  private:
    static constexpr size_t kMax = 4096;
    std::mutex m_;
    // map_ and order_ hold the same keys, each once, and are changed together under m_.
    std::map<ResumeKey, SSL_SESSION*> map_;
    std::deque<ResumeKey> order_;
};

// Allocated once and not destroyed, so connections that end during process exit still find a
// working table. The initialisation of a function-local static is safe between threads.
ResumeTable& resumeTable() {
    static ResumeTable* t = new ResumeTable;
    return *t;
}

// Ascending order matters: apply_protocols takes the first enabled entry as the minimum and the
// last as the maximum.
constexpr int kVersions[4] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};

// Turns the switches into the context's version range. With 1.0 and 1.1 off and 1.2 and 1.3 on, lo
// ends as 2 and hi as 3, giving TLS 1.2 to TLS 1.3.
int apply_protocols(EnvData* e) {
    int lo = -1;
    int hi = -1;
    for (int i = 0; i < 4; ++i) {
        if (e->protocol_on[i]) {
            lo = lo < 0 ? i : lo;
            hi = i;
        }
    }
    // Having nothing enabled is accepted for the moment, so that a caller can turn the versions
    // off one by one and then turn one on; meanwhile the context keeps its previous range.
    if (lo < 0) {
        return TRV_OK;  // refused at trv_environment_init
    }
    if (SSL_CTX_set_min_proto_version(e->ctx, kVersions[lo]) != 1 ||
        SSL_CTX_set_max_proto_version(e->ctx, kVersions[hi]) != 1) {
        return TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
    }
    return TRV_OK;
}

// The on and off values are parameters because TLS 1.0 has constants of its own, while the later
// versions use 1 and 0. The range is recomputed at each change, so the order of the calls does not
// matter.
int set_protocol(EnvData* e, int index, int value, int on, int off) {
    if (value != on && value != off) {
        return TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
    }
    e->protocol_on[index] = value == on;
    return apply_protocols(e);
}

// Gives an empty string when the name cannot be printed. The memory belongs to the BIO, so the
// text is copied out before the BIO is freed.
std::string name_text(const X509_NAME* name) {
    BIO* b = BIO_new(BIO_s_mem());
    std::string out;
    if (b != nullptr && X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253) >= 0) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        out.assign(p, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
}

// Cipher-spec codes (pairs of hexadecimal digits, the low byte of a TLS cipher-suite number)
// become OpenSSL suite names; codes the library does not offer are dropped with one note.
bool is_code_list(const std::string& text) {
    // "35" and "359D" count as codes. "AES128-SHA" has an even length of ten too, but its "S" is
    // no hexadecimal digit, so it is taken as a cipher name.
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// Keeps the order of the codes, which is the order of preference: "359D" becomes
// "AES256-SHA:AES256-GCM-SHA384". An empty result means that no code was usable, and the caller
// then refuses the attribute.
std::string codes_to_names(SSL_CTX* ctx, const std::string& codes) {
    // The lookup by number works on an SSL object, hence this short-lived one. If it cannot be
    // made the loop does not run and the result is empty.
    SSL* probe = SSL_new(ctx);
    std::string names;
    std::string dropped;
    for (size_t i = 0; probe != nullptr && i + 1 < codes.size(); i += 2) {
        // The first byte is zero, so code "35" looks up suite 0x0035. std::stoi would throw on
        // text that is not a number; is_code_list has checked the digits before.
        unsigned char id[2] = {
            0, static_cast<unsigned char>(std::stoi(codes.substr(i, 2), nullptr, 16))};
        const SSL_CIPHER* c = SSL_CIPHER_find(probe, id);
        if (c == nullptr) {
            dropped += dropped.empty() ? "" : " ";
            dropped += codes.substr(i, 2);
            continue;
        }
        names += names.empty() ? "" : ":";
        names += SSL_CIPHER_get_name(c);
    }
    SSL_free(probe);
    if (!dropped.empty()) {
        note("TRVkit: cipher-spec codes not offered by the SSL library are dropped: " + dropped);
    }
    return names;
}

// The key database: a PKCS#12 file; every certificate bag's friendlyName is its label, and a
// key bag joins the certificate with the same localKeyID.
struct Bag {
    std::string label;
    // Raw localKeyID bytes, empty when the bag has none. An empty id is not used for matching.
    std::string key_id;
    // References owned by the bag record until load_keydb moves them into a KeyEntry or frees
    // them; copying a Bag does not add one.
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

std::string bag_key_id(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (t == nullptr || t->type != V_ASN1_OCTET_STRING) {
        return std::string();
    }
    // Built with an explicit length because the id is binary and may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t->value.octet_string)),
                       static_cast<size_t>(ASN1_STRING_length(t->value.octet_string)));
}

// Reads the key database with the password; a failure leaves its cause in the environment's
// error detail (password_from: where the password came from, for the detail).
int load_keydb(EnvData* e, const std::string& password, const std::string& password_from) {
    const std::string& file = e->key_file;
    // Cleared so that a value found after the failed open comes from that open. If it is still
    // zero, the detail says "unknown reason" instead of repeating an older error.
    errno = 0;
    BIO* in = BIO_new_file(file.c_str(), "rb");
    if (in == nullptr) {
        // Saved before ERR_clear_error and the string building, which may change errno.
        const int err = errno;
        ERR_clear_error();
        e->error_detail = "the key database " + file + " cannot be opened: " +
                          (err != 0 ? std::strerror(err) : "unknown reason");
        return TRV_ERR_KEYRING_OPEN;
    }
    PKCS12* p12 = d2i_PKCS12_bio(in, nullptr);
    BIO_free(in);
    if (p12 == nullptr) {
        ERR_clear_error();
        e->error_detail = "the key database " + file + " is not a PKCS#12 file";
        return TRV_ERR_KEYRING_OPEN;
    }
    // Checking the MAC first separates a wrong password from damaged contents, so the two get
    // different details. The length -1 means a zero-terminated password.
    if (PKCS12_verify_mac(p12, password.c_str(), -1) != 1) {
        ERR_clear_error();
        PKCS12_free(p12);
        e->error_detail =
            "the password " + password_from + " does not open the key database " + file;
        return TRV_ERR_KEYRING_OPEN;
    }
    std::vector<Bag> certs;
    std::vector<Bag> keys;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    int rc = safes != nullptr ? TRV_OK : TRV_ERR_KEYRING_OPEN;
    for (int i = 0; rc == TRV_OK && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // A safe is stored either plain or encrypted under the password. Another type leaves bags
        // null and ends the loading as undecodable.
        if (PKCS7_type_is_data(p7)) {
            bags = PKCS12_unpack_p7data(p7);
        } else if (PKCS7_type_is_encrypted(p7)) {
            bags = PKCS12_unpack_p7encdata(p7, password.c_str(), -1);
        }
        if (bags == nullptr) {
            rc = TRV_ERR_KEYRING_OPEN;
            break;
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
            Bag b;
            char* fn = PKCS12_get_friendlyname(bag);
            // The friendlyName comes as an allocated copy that must be freed. A bag without one
            // keeps an empty label.
            if (fn != nullptr) {
                b.label = fn;
                OPENSSL_free(fn);
            }
            b.key_id = bag_key_id(bag);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_certBag:
                    b.cert = PKCS12_SAFEBAG_get1_cert(bag);
                    // A certificate bag that yields no X.509 certificate is passed over without
                    // failing the database. The get1 call gives a reference of its own, so the
                    // certificate outlives the bags.
                    if (b.cert != nullptr) {
                        certs.push_back(b);
                    }
                    break;
                case NID_keyBag:
                    // The key information of a plain key bag is borrowed from the bag and must not
                    // be freed here, unlike the decrypted copy made for a shrouded bag below.
                    b.key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
                    if (b.key != nullptr) {
                        keys.push_back(b);
                    }
                    break;
                case NID_pkcs8ShroudedKeyBag: {
                    PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, password.c_str(), -1);
                    b.key = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
                    PKCS8_PRIV_KEY_INFO_free(p8);
                    if (b.key != nullptr) {
                        keys.push_back(b);
                    }
                    break;
                }
                default:
                    break;
            }
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    if (rc != TRV_OK) {
        ERR_clear_error();
        e->error_detail = "the contents of the key database " + file + " cannot be decoded";
    }
    X509_STORE* store = SSL_CTX_get_cert_store(e->ctx);
    // Moves the collected objects into the environment. A key joins a certificate when both carry
    // the same non-empty localKeyID or when the private key fits the certificate's public key; the
    // second test covers files that leave out the ids.
    for (Bag& c : certs) {
        KeyEntry k;
        k.label = c.label;
        k.cert = c.cert;
        for (Bag& key : keys) {
            if (key.key != nullptr && ((!key.key_id.empty() && key.key_id == c.key_id) ||
                                       X509_check_private_key(c.cert, key.key) == 1)) {
                k.key = key.key;
                // Null marks the key as taken: it cannot join a second certificate, and the
                // clean-up loop below does not free it.
                key.key = nullptr;
                break;
            }
        }
        // The store takes its own reference, so the KeyEntry keeps owning c.cert.
        if (k.key == nullptr) {
            X509_STORE_add_cert(store, c.cert);  // a signer certificate: trusted
        }
        e->keys.push_back(k);
    }
    // Frees the keys that matched no certificate; those moved into an entry are null by now, which
    // EVP_PKEY_free accepts.
    for (Bag& key : keys) {
        EVP_PKEY_free(key.key);
    }
    ERR_clear_error();
    return rc;
}

// A session id as the reset-session-type call-back and TRV_SID_VALUE give it: lower-case hex.
std::string sid_text(const unsigned char* id, unsigned int length) {
    // Two digits for each byte, the high half first: the bytes 0x0A 0xF3 give "0af3". A length of
    // zero gives an empty text and does not touch id, which may then be null.
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 15];
    }
    return text;
}

// The id text of the connection's current session ("" when it has none).
std::string sid_text(const SSL* ssl) {
    unsigned int n = 0;
    const SSL_SESSION* s = SSL_get_session(ssl);
    const unsigned char* id = s != nullptr ? SSL_SESSION_get_id(s, &n) : nullptr;
    return sid_text(id, id != nullptr ? n : 0);
}

// The session type the reset-session-type call-back gives the session of the id (empty: none).
int session_type_for(const EnvData* e, const std::string& id) {
    // The call-back finds the environment's configured type already in place, so leaving it
    // untouched keeps that type. It gets a null pointer, not an empty string, when there is no
    // session id.
    int type = e->session_type;
    if (e->reset != nullptr) {
        e->reset(&type, id.empty() ? nullptr : id.c_str());
    }
    return type;
}

// The version the server will choose for the client's hello: the highest the client offers
// (supported_versions, else its legacy version) within the server's range; 0 for none.
int chosen_version(SSL* ssl) {
    // The library reports 0 when a bound is left at its own lowest or highest version; the
    // concrete versions are needed for the comparisons below.
    int lo = SSL_get_min_proto_version(ssl);
    int hi = SSL_get_max_proto_version(ssl);
    lo = lo != 0 ? lo : TLS1_VERSION;
    hi = hi != 0 ? hi : TLS1_3_VERSION;
    const unsigned char* ext = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &len) == 1) {
        int best = 0;
        // The first byte is the length of the version list, and two-byte versions follow it. For
        // 04 03 04 03 03 the loop reads 0x0304 at i = 1 and 0x0303 at i = 3; the result is 0x0304,
        // or 0x0303 when the server stops at TLS 1.2. The length test keeps a wrong first byte
        // from leading past the extension's end.
        if (len >= 1 && static_cast<size_t>(ext[0]) + 1 <= len) {
            for (size_t i = 1; i + 1 < static_cast<size_t>(ext[0]) + 1; i += 2) {
                int v = ext[i] << 8 | ext[i + 1];
                if (v >= lo && v <= hi && v > best) {
                    best = v;
                }
            }
        }
        return best;
    }
    int v = static_cast<int>(SSL_client_hello_get0_legacy_version(ssl));
    // A client without the extension names just its highest version, so the server's maximum caps
    // it: a client at TLS 1.2 and a server up to TLS 1.1 meet at TLS 1.1. Below the server's
    // minimum there is no common version.
    v = v > hi ? hi : v;
    return v >= lo ? v : 0;
}

// OpenSSL keeps one cipher list for TLS 1.2 and older: once the client's hello tells the
// version, that version's own list (the connection's, else the environment's) takes its
// place. A version without a list of its own keeps the list last set.
void use_version_ciphers(SSL* ssl, const trv_handle_s* c) {
    int v = chosen_version(ssl);
    // TLS 1.3 and "no common version" give -1. TLS 1.3 has its suites in a separate setting, which
    // is left alone.
    int index = v == TLS1_VERSION ? 0 : v == TLS1_1_VERSION ? 1 : v == TLS1_2_VERSION ? 2 : -1;
    if (index < 0) {
        return;
    }
    const std::optional<std::string>& list =
        c->cipher_lists[index] ? c->cipher_lists[index] : c->env->cipher_lists[index];
    if (list) {
        // The result is not examined, because trv_attribute_set_buffer stores a list only after
        // the library has accepted it.
        SSL_set_cipher_list(ssl, list->c_str());
        ERR_clear_error();
    }
}

// The client's hello: the cipher list of the version it leads to; for a handshake asked for
// by trv_secure_soc_misc, the reset-session-type call-back decides, for the session being
// renegotiated, whether a certificate is asked for.
int client_hello_cb(SSL* ssl, int* alert, void*) {
    (void)alert;
    // Set by trv_secure_soc_open. OpenSSL runs this call-back before it picks a cipher, so a list
    // changed here still counts for the current handshake.
    auto* c = static_cast<trv_handle_s*>(SSL_get_app_data(ssl));
    if (c != nullptr) {
        use_version_ciphers(ssl, c);
    }
    if (c != nullptr && c->reset_pending) {
        // Both the flag and the permission to renegotiate are withdrawn before anything else, so
        // one request from trv_secure_soc_misc lets through one client hello.
        c->reset_pending = false;
        SSL_clear_options(ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
        // During a renegotiation the connection still holds the session of the previous handshake,
        // and it is that session's id the call-back gets.
        bool ask = session_type_for(c->env.get(), sid_text(ssl)) == TRV_SERVER_SESSION_WITH_CL_AUTH;
        SSL_set_verify(ssl, ask ? SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE : SSL_VERIFY_NONE,
                       nullptr);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Server session cache through the caller's call-backs.
int sid_new_cb(SSL* ssl, SSL_SESSION* sess) {
    auto* e = static_cast<EnvData*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    unsigned int idLength = 0;
    const unsigned char* id = SSL_SESSION_get_id(sess, &idLength);
    // The first call measures and the second writes. i2d moves the pointer it is given, so p is a
    // copy and der.data() still marks the start for the record.
    int n = i2d_SSL_SESSION(sess, nullptr);
    if (e == nullptr || n <= 0) {
        return 0;
    }
    std::vector<unsigned char> der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_SSL_SESSION(sess, &p);
    // The record and its bytes live for this call alone, so the put call-back must copy what it
    // wants to keep. A record it returns goes straight back through release.
    trv_sid_data rec{n, der.data()};
    trv_sid_data* kept = e->sid.put(&rec, id, static_cast<int>(idLength));
    if (kept != nullptr) {
        e->sid.release(kept);
    }
    // Zero tells the library that no reference to sess was kept; the cache holds the encoded
    // bytes, not the object.
    return 0;
}

SSL_SESSION* sid_get_cb(SSL* ssl, const unsigned char* id, int idLength, int* copy) {
    *copy = 0;
    auto* e = static_cast<EnvData*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    // A session that is to ask for a client certificate is not resumed: the full handshake
    // that follows asks for it.
    if (e != nullptr && e->reset != nullptr && idLength > 0 &&
        session_type_for(e, sid_text(id, static_cast<unsigned int>(idLength))) ==
            TRV_SERVER_SESSION_WITH_CL_AUTH) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
        return nullptr;
    }
    trv_sid_data* rec = e != nullptr ? e->sid.get(id, idLength) : nullptr;
    // A session missing from the cache is no error: the handshake goes on as a full one.
    if (rec == nullptr) {
        return nullptr;
    }
    // Decoding moves p, so rec->data stays as the call-back gave it. The session is built before
    // the record is released, since its bytes belong to the cache until then.
    const unsigned char* p = rec->data;
    SSL_SESSION* s = d2i_SSL_SESSION(nullptr, &p, rec->length);
    e->sid.release(rec);
    return s;
}

// Lets the caller's cache forget a session that the library drops. The environment comes from the
// context, as no connection is passed in.
void sid_remove_cb(SSL_CTX* ctx, SSL_SESSION* sess) {
    auto* e = static_cast<EnvData*>(SSL_CTX_get_app_data(ctx));
    unsigned int idLength = 0;
    const unsigned char* id = SSL_SESSION_get_id(sess, &idLength);
    if (e != nullptr && e->have_sid_cache) {
        e->sid.remove(id, static_cast<int>(idLength));
    }
}

// A client session that arrives (TLS 1.3 tickets come after the handshake) replaces the one
// named by the connection's resumption value.
int client_new_cb(SSL* ssl, SSL_SESSION* sess) {
    auto* c = static_cast<trv_handle_s*>(SSL_get_app_data(ssl));
    if (c != nullptr && c->has_resume_key) {
        // The table takes over one reference, so one is added for it; returning 0 then leaves the
        // library's own reference with the library. Connections without a resumption value store
        // nothing.
        SSL_SESSION_up_ref(sess);
        resumeTable().put(c->resume_key, sess);
    }
    return 0;
}

// Chooses the certificate for the server name the client asks for. A missing or unknown name is
// not an error: the certificate set on the context in trv_environment_init stays in use.
int sni_cb(SSL* ssl, int*, void* arg) {
    auto* e = static_cast<EnvData*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    for (const auto& [server, label] : e->sni) {
        // Host names are compared without regard to case, and the first entry for a name wins.
        if (OPENSSL_strcasecmp(server.c_str(), name) == 0) {
            const KeyEntry* k = e->personal(label);
            if (k != nullptr) {
                // The certificate has to be set before the key: OpenSSL checks a new key against
                // the certificate in place and would refuse it against the old one.
                SSL_use_certificate(ssl, k->cert);
                SSL_use_PrivateKey(ssl, k->key);
            }
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// The BIO over the connection's socket and call-backs.
int bio_write(BIO* b, const char* data, int length) {
    auto* c = static_cast<trv_handle_s*>(BIO_get_data(b));
    // With no retry flag set, OpenSSL takes a failure as final rather than as a request to call
    // again later. The call-backs are therefore expected to block until they have a result.
    BIO_clear_retry_flags(b);
    // Without a write call-back the socket is used directly; MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE for the process.
    int n = c->io.write != nullptr
                ? c->io.write(c->fd, const_cast<char*>(data), length, c->user_data.data())
                : static_cast<int>(send(c->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL));
    // Zero bytes written count as a failure too. A smaller count than asked for is passed on, and
    // the library then sends the rest.
    return n > 0 ? n : -1;
}

int bio_read(BIO* b, char* buffer, int size) {
    auto* c = static_cast<trv_handle_s*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    int n = c->io.read != nullptr
                ? c->io.read(c->fd, buffer, size, c->user_data.data())
                : static_cast<int>(recv(c->fd, buffer, static_cast<size_t>(size), 0));
    // Once seen, the end of the stream stays recorded. bio_ctrl reports it when the library asks,
    // and so a zero is passed up as zero while negative results become -1.
    c->peer_eof = c->peer_eof || n == 0;
    return n >= 0 ? n : -1;
}

// The end of the stream is told apart from a failure: a peer that closes without a closure
// alert then ends the connection cleanly (SSL_OP_IGNORE_UNEXPECTED_EOF), and its session
// stays resumable.
long bio_ctrl(BIO* b, int cmd, long, void*) {
    if (cmd == BIO_CTRL_EOF) {
        auto* c = static_cast<trv_handle_s*>(BIO_get_data(b));
        return c != nullptr && c->peer_eof ? 1 : 0;
    }
    // Flush must report success because the handshake flushes its messages and would stop
    // otherwise; nothing is buffered here. Zero answers the other commands.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* b) {
    // A BIO not marked as initialised refuses reads and writes. The connection itself is attached
    // later, in trv_secure_soc_init.
    BIO_set_init(b, 1);
    return 1;
}

// One method table is made on first use and shared by the connections for the life of the process,
// so it is not freed.
BIO_METHOD* bio_method() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trvkit socket");
        BIO_meth_set_write(bm, bio_write);
        BIO_meth_set_read(bm, bio_read);
        BIO_meth_set_ctrl(bm, bio_ctrl);
        BIO_meth_set_create(bm, bio_create);
        return bm;
    }();
    return m;
}

// Revocation of the server's certificate through OCSP: 0 good, TRV_ERR_BAD_CERT revoked, and
// the subject recorded on the connection when the status could not be determined.
int check_ocsp(trv_handle_s* c) {
    EnvData* e = c->env.get();
    // A resumed session has no verified chain: the issuer then comes from the trusted store.
    STACK_OF(X509)* chain = SSL_get0_verified_chain(c->ssl);
    // Borrowed from the connection, so it is not freed here. Without a peer certificate there is
    // nothing to check.
    X509* leaf = SSL_get0_peer_certificate(c->ssl);
    if (leaf == nullptr) {
        return TRV_OK;
    }
    X509* issuer = nullptr;
    if (chain != nullptr && sk_X509_num(chain) > 1) {
        // Position 0 of the chain is the leaf and position 1 its issuer. The chain's entry is
        // borrowed, so a reference is added; the store lookup below gives one too, and a single
        // X509_free at the end serves both ways.
        issuer = sk_X509_value(chain, 1);
        X509_up_ref(issuer);
    } else {
        X509_STORE_CTX* sc = X509_STORE_CTX_new();
        if (sc != nullptr && X509_STORE_CTX_init(sc, SSL_CTX_get_cert_store(e->ctx), leaf,
                                                 SSL_get_peer_cert_chain(c->ssl)) == 1) {
            X509_STORE_CTX_get1_issuer(&issuer, sc, leaf);
        }
        X509_STORE_CTX_free(sc);
    }
    // The OCSP certificate id is built from the issuer's name and key, so no question can be put
    // without it. The subject is recorded and the connection is allowed.
    if (issuer == nullptr) {
        c->unknown_subject = name_text(X509_get_subject_name(leaf));
        return TRV_OK;
    }
    std::string subject = name_text(X509_get_subject_name(leaf));
    // A configured responder wins; otherwise the first one named in the certificate is asked. With
    // neither, the status stays undetermined.
    std::string url = e->ocsp_url;
    if (url.empty()) {
        STACK_OF(OPENSSL_STRING)* aia = X509_get1_ocsp(leaf);
        if (aia != nullptr && sk_OPENSSL_STRING_num(aia) > 0) {
            url = sk_OPENSSL_STRING_value(aia, 0);
        }
        X509_email_free(aia);
    }
    // -1 means undetermined. It must differ from V_OCSP_CERTSTATUS_GOOD, which is 0, so that a
    // step that fails below is not taken for a good answer.
    int status = -1;
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, issuer);
    OCSP_REQUEST* req = OCSP_REQUEST_new();
    char *host = nullptr, *port = nullptr, *path = nullptr;
    int use_ssl = 0;
    BIO* reqBio = nullptr;
    BIO* respBio = nullptr;
    OCSP_RESPONSE* resp = nullptr;
    OCSP_BASICRESP* basic = nullptr;
    // The request takes ownership of the id given to it, so it gets a duplicate; the original is
    // needed again to find the answer in the response.
    if (!url.empty() && id != nullptr && req != nullptr &&
        OCSP_request_add0_id(req, OCSP_CERTID_dup(id)) != nullptr &&
        (!e->ocsp_nonce_gen || OCSP_request_add1_nonce(req, nullptr, -1) == 1) &&
        OCSP_parse_url(url.c_str(), &host, &port, &path, &use_ssl) == 1) {
        reqBio =
            ASN1_item_i2d_mem_bio(ASN1_ITEM_rptr(OCSP_REQUEST), reinterpret_cast<ASN1_VALUE*>(req));
        // A proxy port of 0 means 80, so a proxy set by name alone becomes "name:80".
        std::string proxy = e->ocsp_proxy.empty()
                                ? std::string()
                                : e->ocsp_proxy + ":" +
                                      std::to_string(e->ocsp_proxy_port ? e->ocsp_proxy_port : 80);
        // One connection attempt: a responder that is down answers at once.
        BIO* conn = nullptr;
        // Only plain HTTP without a proxy is connected here. After a failed connection reqBio is
        // null, which skips the transfer below and leaves the status undetermined.
        if (proxy.empty() && use_ssl == 0) {
            conn = BIO_new_connect(host);
            if (conn != nullptr &&
                (BIO_set_conn_port(conn, port) != 1 || BIO_do_connect(conn) <= 0)) {
                BIO_free_all(conn);
                conn = nullptr;
                BIO_free(reqBio);
                reqBio = nullptr;
            }
        }
        // The response must be ASN.1 of the OCSP type and arrive within 10 seconds, which bounds
        // how long a slow responder holds up trv_secure_soc_init.
        respBio = reqBio == nullptr
                      ? nullptr
                      : OSSL_HTTP_transfer(nullptr, host, port, path, use_ssl,
                                           proxy.empty() ? nullptr : proxy.c_str(), nullptr, conn,
                                           nullptr, nullptr, nullptr, 0, nullptr,
                                           "application/ocsp-request", reqBio,
                                           "application/ocsp-response", 1,
                                           static_cast<size_t>(e->ocsp_max_response), 10, 0);
        resp = respBio != nullptr ? d2i_OCSP_RESPONSE_bio(respBio, nullptr) : nullptr;
        // If the response is the connection's own BIO, it is freed once, through conn.
        if (respBio == conn) {
            respBio = nullptr;
        }
        BIO_free_all(conn);
        basic = resp != nullptr && OCSP_response_status(resp) == OCSP_RESPONSE_STATUS_SUCCESSFUL
                    ? OCSP_response_get1_basic(resp)
                    : nullptr;
        int reason = 0;
        ASN1_GENERALIZEDTIME *rev = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
        // The steps depend on their order: a matching nonce if wanted, a verified signature, an
        // entry for this certificate, and a validity time that allows 300 seconds of clock
        // difference. A stale answer sets the status back to undetermined, even if it said
        // "revoked".
        if (basic != nullptr && (!e->ocsp_nonce_check || OCSP_check_nonce(req, basic) > 0) &&
            OCSP_basic_verify(basic, SSL_get_peer_cert_chain(c->ssl),
                              SSL_CTX_get_cert_store(e->ctx), 0) > 0 &&
            OCSP_resp_find_status(basic, id, &status, &reason, &rev, &thisUpd, &nextUpd) == 1 &&
            OCSP_check_validity(thisUpd, nextUpd, 300, -1) != 1) {
            status = -1;
        }
    }
    // The pointers start as null and the free calls accept null, so this block serves each path
    // through the steps above.
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);
    BIO_free(respBio);
    BIO_free(reqBio);
    OPENSSL_free(host);
    OPENSSL_free(port);
    OPENSSL_free(path);
    OCSP_REQUEST_free(req);
    OCSP_CERTID_free(id);
    X509_free(issuer);
    ERR_clear_error();
    if (status == V_OCSP_CERTSTATUS_REVOKED) {
        return TRV_ERR_BAD_CERT;
    }
    // An undetermined status does not refuse the connection; the caller can read the subject
    // through TRV_UNKNOWN_REVOCATION_SUBJECT and decide.
    if (status != V_OCSP_CERTSTATUS_GOOD) {
        c->unknown_subject = subject;
    }
    return TRV_OK;
}

int text_arg(const char* buffer, int length, std::string* text) {
    if (buffer == nullptr || length < 0) {
        return TRV_ERR_ATTRIBUTE_INVALID_LENGTH;
    }
    // Length 0 means a zero-terminated text, so "35" with length 0 gives two characters. A
    // positive length is taken as it is, zero bytes included: "name" and "label", each with its
    // terminator, come to 11 bytes.
    text->assign(buffer, length == 0 ? std::strlen(buffer) : static_cast<size_t>(length));
    return TRV_OK;
}

// Reports success so that a caller which sets this attribute as a matter of course can go on; the
// note is the sign that it had no effect.
int ignored(const char* what) {
    note(std::string("TRVkit: ") + what + " is not supported by the SSL library and is ignored");
    return TRV_OK;
}

// The value is copied into the handle and the caller gets a pointer to that copy. Values may be
// binary, such as the 16-byte resumption value, so the length counts and not a terminating zero.
int out_buffer(std::string* store, const std::string& value, char** buffer, int* length) {
    *store = value;
    *buffer = store->data();
    *length = static_cast<int>(store->size());
    return TRV_OK;
}

// Why the key database serves no certificate under the label (empty: the first personal one).
std::string missing_certificate(const EnvData* e, const std::string& label) {
    const std::string db = e->key_file.empty() ? std::string("(none set)") : e->key_file;
    if (label.empty()) {
        return "the key database " + db + " holds no certificate with a private key";
    }
    // find sees entries without a key, so a hit here after personal has failed means that the
    // label exists and just the private key is missing.
    if (e->find(label) != nullptr) {
        return "the certificate \"" + label + "\" of the key database " + db +
               " has no private key";
    }
    return "no certificate of the key database " + db + " has the label \"" + label + "\"";
}

}  // namespace

extern "C" {

void trv_set_log_function(void (*log)(const char* text)) {
    g_log.store(log);
}

int trv_environment_open(trv_handle* env) {
    if (env == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    *env = nullptr;
    // Allocation failure comes back as a result code, as C callers cannot catch an exception.
    auto* h = new (std::nothrow) trv_handle_s;
    if (h == nullptr) {
        return TRV_INSUFFICIENT_STORAGE;
    }
    h->env = std::make_shared<EnvData>();
    // The general TLS method is used because the session type is not known yet; each connection
    // takes its client or server role in trv_secure_soc_init.
    h->env->ctx = SSL_CTX_new(TLS_method());
    if (h->env->ctx == nullptr || apply_protocols(h->env.get()) != TRV_OK) {
        delete h;
        return TRV_INSUFFICIENT_STORAGE;
    }
    // Points to the shared record and not to the handle, because call-backs can still run on
    // connections after the environment handle is deleted.
    SSL_CTX_set_app_data(h->env->ctx, h->env.get());
    *env = h;
    return TRV_OK;
}

// Checks the settings, loads the key database and installs the call-backs for the session type.
// Protocols, key file, password and session type have to be set before this call.
int trv_environment_init(trv_handle env) {
    if (env == nullptr || env->is_connection) {
        return TRV_INVALID_HANDLE;
    }
    EnvData* e = env->env.get();
    if (e->initialised) {
        return TRV_ERR_INVALID_STATE;
    }
    e->error_detail.clear();
    // FIPS mode is refused here and not when it is set, so a caller can still switch it off before
    // initialising.
    if (e->fips) {
        return TRV_ERR_FIPS_NOT_AVAILABLE;
    }
    bool any = false;
    for (bool on : e->protocol_on) {
        any = any || on;
    }
    if (!any) {
        return TRV_ERR_INIT_FAILED;
    }
    if (e->protocol_on[0] || e->protocol_on[1]) {
        SSL_CTX_set_security_level(e->ctx, 0);  // TLS 1.0 and 1.1 need SHA-1 signatures
    }
    if (!e->key_file.empty()) {
        std::string password = e->key_pw;
        std::string from = "given";
        // The stash file is read only when no password was given. The text in from ends up in the
        // error detail, so the reader learns which of the two did not fit.
        if (password.empty()) {
            if (e->key_stash.empty()) {
                e->error_detail =
                    "neither a password nor a stash file is set for the key database " +
                    e->key_file;
                return TRV_ERR_NO_PASSWORD;
            }
            char buf[TRV_STASH_MAX_PASSWORD + 1];
            char why[PATH_MAX * 2 + 128];
            if (trv_stash_read_file_why(e->key_stash.c_str(), buf, why, sizeof why) != TRV_OK) {
                e->error_detail = why;
                return TRV_ERR_STASH_FILE;
            }
            password = buf;
            OPENSSL_cleanse(buf, sizeof buf);
            from = "of the stash file " + e->key_stash;
        }
        int rc = load_keydb(e, password, from);
        // The local copy is wiped before the result is looked at, so it is cleared after a failed
        // load as well.
        OPENSSL_cleanse(password.data(), password.size());
        if (rc != TRV_OK) {
            return rc;
        }
    }
    SSL_CTX_set_options(e->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    bool server =
        e->session_type == TRV_SERVER_SESSION || e->session_type == TRV_SERVER_SESSION_WITH_CL_AUTH;
    if (server) {
        // The server's cipher order (its quality-of-protection lists) decides, not the client's.
        SSL_CTX_set_options(e->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        // The server's default certificate, used when the client sends no server name or an
        // unknown one. An empty label takes the first entry with a key, which is why the result
        // below differs: no key at all, or no such label.
        const KeyEntry* k = e->personal(e->key_label);
        if (k == nullptr) {
            e->error_detail = missing_certificate(e, e->key_label);
            return e->key_label.empty() ? TRV_ERR_NO_PRIVATE_KEY : TRV_ERR_NO_CERTIFICATE;
        }
        // Every server name's label must name a certificate of the database too: a name is
        // never answered with another certificate than the one configured for it.
        for (const auto& [server, label] : e->sni) {
            if (e->personal(label) == nullptr) {
                e->error_detail = missing_certificate(e, label) + " (server name " + server + ")";
                return TRV_ERR_NO_CERTIFICATE;
            }
        }
        // Certificate first, then key, so that the key is checked against the certificate it
        // belongs to.
        if (SSL_CTX_use_certificate(e->ctx, k->cert) != 1 ||
            SSL_CTX_use_PrivateKey(e->ctx, k->key) != 1) {
            ERR_clear_error();
            return TRV_ERR_NO_PRIVATE_KEY;
        }
        // A renegotiation is a full handshake, so that it can ask for a certificate.
        SSL_CTX_set_options(e->ctx, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
        SSL_CTX_set_client_hello_cb(e->ctx, client_hello_cb, nullptr);
        static const unsigned char kContext[] = "trvkit";
        // OpenSSL needs a context id to resume sessions on a server that verifies clients. The six
        // letters are used without the terminating zero.
        SSL_CTX_set_session_id_context(e->ctx, kContext, sizeof kContext - 1);
        // Session type 509 asks for a client certificate; 508 only when the reset-session-type
        // call-back says so for a resumption or a renegotiation.
        if (e->session_type == TRV_SERVER_SESSION_WITH_CL_AUTH) {
            SSL_CTX_set_verify(e->ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
        }
        if (e->have_sid_cache) {
            // Switching the internal cache off makes the caller's call-backs the single place
            // where sessions are stored and looked up.
            SSL_CTX_set_session_cache_mode(e->ctx,
                                           SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
            SSL_CTX_set_options(e->ctx, SSL_OP_NO_TICKET);  // TLS 1.3 resumes through the cache
            SSL_CTX_sess_set_new_cb(e->ctx, sid_new_cb);
            SSL_CTX_sess_set_get_cb(e->ctx, sid_get_cb);
            SSL_CTX_sess_set_remove_cb(e->ctx, sid_remove_cb);
        }
        if (!e->sni.empty()) {
            SSL_CTX_set_tlsext_servername_callback(e->ctx, sni_cb);
            SSL_CTX_set_tlsext_servername_arg(e->ctx, e);
        }
    } else {
        // A client verifies the server's certificate against the signer certificates of the key
        // database. Caching is on so that client_new_cb is called, while the library's own store
        // stays unused: resumption goes through the resumption table.
        SSL_CTX_set_verify(e->ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(e->ctx,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(e->ctx, client_new_cb);
    }
    // Reached only after the steps above have succeeded, so a failed call leaves the environment
    // closed to new connections.
    e->initialised = true;
    return TRV_OK;
}

// Deletes the handle and its share of the data; the context and keys live on until the last
// connection is closed. An already null handle is accepted.
int trv_environment_close(trv_handle* env) {
    if (env == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    if (*env != nullptr) {
        if ((*env)->is_connection) {
            return TRV_INVALID_HANDLE;
        }
        delete *env;
        *env = nullptr;
    }
    return TRV_OK;
}

int trv_attribute_set_enum(trv_handle h, int attribute, int value) {
    if (h == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    EnvData* e = h->env.get();
    // Accepts exactly 0 or 1 and leaves the target unchanged otherwise. Both results are cast to
    // int because a lambda's return type is deduced and the two must agree.
    auto flag = [&](bool* target) {
        if (value != 0 && value != 1) {
            return static_cast<int>(TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION);
        }
        *target = value == 1;
        return static_cast<int>(TRV_OK);
    };
    if (h->is_connection) {
        return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
    switch (attribute) {
        case TRV_PROTOCOL_SSLV2:
            // The value is checked before it is ignored, so a wrong one is still reported.
            // Switching the old protocol off needs no note, as it is not offered anyway.
            if (value != TRV_PROTOCOL_SSLV2_ON && value != TRV_PROTOCOL_SSLV2_OFF) {
                return TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
            }
            return value == TRV_PROTOCOL_SSLV2_ON ? ignored("SSL version 2") : TRV_OK;
        case TRV_PROTOCOL_SSLV3:
            if (value != TRV_PROTOCOL_SSLV3_ON && value != TRV_PROTOCOL_SSLV3_OFF) {
                return TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
            }
            return value == TRV_PROTOCOL_SSLV3_ON ? ignored("SSL version 3") : TRV_OK;
        case TRV_PROTOCOL_TLSV1:
            return set_protocol(e, 0, value, TRV_PROTOCOL_TLSV1_ON, TRV_PROTOCOL_TLSV1_OFF);
        case TRV_PROTOCOL_TLSV11:
            return set_protocol(e, 1, value, 1, 0);
        case TRV_PROTOCOL_TLSV12:
            return set_protocol(e, 2, value, 1, 0);
        case TRV_PROTOCOL_TLSV13:
            return set_protocol(e, 3, value, 1, 0);
        case TRV_SESSION_TYPE:
            if (value != TRV_CLIENT_SESSION && value != TRV_SERVER_SESSION &&
                value != TRV_SERVER_SESSION_WITH_CL_AUTH) {
                return TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
            }
            e->session_type = value;
            return TRV_OK;
        case TRV_CLIENT_AUTH_TYPE:
            if (value != TRV_CLIENT_AUTH_STRONG && value != TRV_CLIENT_AUTH_NONE) {
                return TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
            }
            e->client_auth = value;
            return TRV_OK;
        case TRV_FIPS_MODE_PROCESSING:
            // Just records the wish; trv_environment_init acts on it. A value other than
            // TRV_FIPS_MODE_ON counts as off.
            e->fips = value == TRV_FIPS_MODE_ON;
            return TRV_OK;
        case TRV_SSL_FIPS_MODE_PROCESSING:
            return ignored("FIPS mode of the SSL protocol");
        case TRV_BASE_CRYPTO_LIBRARY:
            return value == TRV_CRYPTO_DEFAULT ? TRV_OK : ignored("the base crypto library choice");
        case TRV_ACCELERATOR_NCIPHER_NF:
        case TRV_ACCELERATOR_RAINBOW_CS:
            return ignored("the accelerator setting");
        case TRV_PKCS11_ACCELERATOR_MODE:
            return ignored("the PKCS#11 accelerator mode");
        case TRV_OCSP_ENABLE:
            return flag(&e->ocsp_enable);
        case TRV_OCSP_NONCE_GENERATION_ENABLE:
            return flag(&e->ocsp_nonce_gen);
        case TRV_OCSP_NONCE_CHECK_ENABLE:
            return flag(&e->ocsp_nonce_check);
        case TRV_OCSP_RETRIEVE_VIA_GET:
            return value == 1 ? ignored("OCSP retrieval with GET (POST is used)") : TRV_OK;
        case TRV_RENEGOTIATION_TYPE:
            // 1 refuses renegotiations the peer starts; those this side asks for
            // (trv_secure_soc_misc) still run.
            if (value == 1) {
                SSL_CTX_clear_options(e->ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
            }
            return TRV_OK;
        case TRV_ALLOW_UNSAFE_RENEGOTIATION:
            return value == 0 ? TRV_OK : TRV_ATTRIBUTE_INVALID_OPTION;
        case TRV_OMIT_ROOT_CERT:
            return TRV_OK;  // chains are built without the root
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_set_buffer(trv_handle h, int attribute, const char* buffer, int length) {
    if (h == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    std::string text;
    int rc = text_arg(buffer, length, &text);
    if (rc != TRV_OK) {
        return rc;
    }
    EnvData* e = h->env.get();
    if (attribute == TRV_SSL_EXTN_SERVERNAME) {  // "name\0label\0"
        // For "web1", zero, "cert-a", zero, the first zero is at 4: the name is "web1", and the
        // label is cut at the next zero to "cert-a". The label is not looked up until
        // trv_environment_init, so it may be set before the key database.
        size_t nul = text.find('\0');
        if (h->is_connection || nul == std::string::npos || nul == 0) {
            return TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
        }
        std::string label = text.substr(nul + 1);
        label = label.substr(0, label.find('\0'));
        e->sni.emplace_back(text.substr(0, nul), label);
        return TRV_OK;
    }
    if (attribute == TRV_USER_DATA && h->is_connection) {
        // Handed unchanged to the read and write call-backs as their last argument. It is taken
        // before the zero-byte test below, so it may be binary.
        h->user_data = text;
        return TRV_OK;
    }
    if (attribute == TRV_RESUMPTION_VALUE && h->is_connection) {  // 16 bytes, zeros included
        if (text.size() != 16) {
            return TRV_ERR_ATTRIBUTE_INVALID_LENGTH;
        }
        // The value is kept even when the table does not know it: a session that arrives later is
        // then stored under it by client_new_cb.
        std::memcpy(h->resume_key.data(), text.data(), 16);
        h->has_resume_key = true;
        SSL_SESSION* s = resumeTable().get(h->resume_key);
        if (s != nullptr) {  // an unknown value means a full handshake
            // SSL_set_session takes a reference of its own, so the one from the table is released
            // here.
            SSL_set_session(h->ssl, s);
            SSL_SESSION_free(s);
        }
        return TRV_OK;
    }
    // From here on the values are used as C strings; a zero inside would silently cut off the
    // rest, so it is refused.
    if (text.find('\0') != std::string::npos) {
        return TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
    }
    switch (attribute) {
        case TRV_V2_CIPHER_SPECS:
            return TRV_OK;  // SSL version 2 ciphers do not exist here
        case TRV_V3_CIPHER_SPECS:
        case TRV_TLSV11_CIPHER_SPECS:
        case TRV_TLSV12_CIPHER_SPECS: {
            if (is_code_list(text)) {
                text = codes_to_names(e->ctx, text);
                if (text.empty()) {
                    return TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
                }
            }
            // Takes effect at once and replaces the list set by an earlier call. After lists for
            // TLS 1.0, 1.1 and 1.2 in that order, the last one is active until use_version_ciphers
            // picks by version.
            int ok = h->is_connection ? SSL_set_cipher_list(h->ssl, text.c_str())
                                      : SSL_CTX_set_cipher_list(e->ctx, text.c_str());
            ERR_clear_error();
            if (ok != 1) {
                return TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
            }
            // Kept per version as well: a server applies the list of the version that the
            // client's hello leads to (client_hello_cb).
            int index = attribute == TRV_V3_CIPHER_SPECS       ? 0
                        : attribute == TRV_TLSV11_CIPHER_SPECS ? 1
                                                               : 2;
            (h->is_connection ? h->cipher_lists : e->cipher_lists)[index] = text;
            return TRV_OK;
        }
        case TRV_TLSV13_CIPHER_SPECS: {
            // TLS 1.3 suites are a separate setting in OpenSSL and do not disturb the lists above.
            // Only names are accepted here, not codes.
            int ok = h->is_connection ? SSL_set_ciphersuites(h->ssl, text.c_str())
                                      : SSL_CTX_set_ciphersuites(e->ctx, text.c_str());
            ERR_clear_error();
            return ok == 1 ? TRV_OK : TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
        }
        default:
            break;
    }
    if (h->is_connection) {
        switch (attribute) {
            case TRV_KEYRING_LABEL: {
                // Looked up with find instead of personal, so an unknown label and a certificate
                // without a key give different results. The choice holds for this connection
                // alone.
                const KeyEntry* k = e->find(text);
                if (k == nullptr) {
                    return TRV_ERR_NO_CERTIFICATE;
                }
                if (k->key == nullptr || SSL_use_certificate(h->ssl, k->cert) != 1 ||
                    SSL_use_PrivateKey(h->ssl, k->key) != 1) {
                    ERR_clear_error();
                    return TRV_ERR_NO_PRIVATE_KEY;
                }
                return TRV_OK;
            }
            case TRV_SSL_EXTN_SERVERNAME:
                return SSL_set_tlsext_host_name(h->ssl, text.c_str()) == 1
                           ? TRV_OK
                           : TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
            default:
                return TRV_ERR_ATTRIBUTE_INVALID_ID;
        }
    }
    // These cases just store the text. Whether the file opens and the label exists shows in
    // trv_environment_init, so the order of setting them is free.
    switch (attribute) {
        case TRV_KEYRING_FILE:
            e->key_file = text;
            return TRV_OK;
        case TRV_KEYRING_PW:
            e->key_pw = text;
            return TRV_OK;
        case TRV_KEYRING_STASH_FILE:
            e->key_stash = text;
            return TRV_OK;
        case TRV_KEYRING_LABEL:
            e->key_label = text;
            return TRV_OK;
        case TRV_OCSP_URL:
            e->ocsp_url = text;
            return TRV_OK;
        case TRV_OCSP_PROXY_SERVER_NAME:
            e->ocsp_proxy = text;
            return TRV_OK;
        case TRV_OCSP_REQUEST_SIGKEYLABEL:
            return ignored("OCSP request signing");
        case TRV_LDAP_SERVER:
        case TRV_LDAP_USER:
        case TRV_LDAP_USER_PW:
            // Only the server setting writes a note, so a full LDAP configuration gives one line
            // and not three. The PKCS#11 settings below work the same way.
            return attribute == TRV_LDAP_SERVER ? ignored("the revocation-list LDAP server")
                                                : TRV_OK;
        case TRV_PKCS11_DRIVER_PATH:
            return ignored("the PKCS#11 token");
        case TRV_PKCS11_TOKEN_LABEL:
        case TRV_PKCS11_TOKEN_PWD:
            return TRV_OK;
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_set_numeric_value(trv_handle h, int attribute, int value) {
    if (h == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    EnvData* e = h->env.get();
    if (h->is_connection) {
        // The descriptor is the one number a connection takes; timeouts and sizes belong to the
        // environment.
        if (attribute != TRV_FD) {
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
        }
        if (value < 0) {
            return TRV_ERR_ATTRIBUTE_INVALID_NUMERIC_VALUE;
        }
        h->fd = value;
        return TRV_OK;
    }
    if (value < 0) {
        return TRV_ERR_ATTRIBUTE_INVALID_NUMERIC_VALUE;
    }
    switch (attribute) {
        case TRV_V2_SESSION_TIMEOUT:
            return TRV_OK;  // SSL version 2 does not exist here
        case TRV_V3_SESSION_TIMEOUT:
            SSL_CTX_set_timeout(e->ctx, value);
            return TRV_OK;
        case TRV_V2_SIDCACHE_SIZE:
            return TRV_OK;
        case TRV_V3_SIDCACHE_SIZE:
            SSL_CTX_sess_set_cache_size(e->ctx, value);
            return TRV_OK;
        case TRV_OCSP_PROXY_SERVER_PORT:
            if (value > 65535) {
                return TRV_ERR_ATTRIBUTE_INVALID_NUMERIC_VALUE;
            }
            // Zero is allowed here and means port 80 when check_ocsp builds the proxy address.
            e->ocsp_proxy_port = value;
            return TRV_OK;
        case TRV_OCSP_MAX_RESPONSE_SIZE:
            e->ocsp_max_response = value;
            return TRV_OK;
        case TRV_OCSP_REQUEST_SIGALG:
            return value == 0 ? TRV_OK : ignored("OCSP request signing");
        case TRV_LDAP_SERVER_PORT:
        case TRV_CRL_CACHE_SIZE:
        case TRV_CRL_CACHE_ENTRY_LIFETIME:
            return TRV_OK;  // revocation lists come from no LDAP server here
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_set_callback(trv_handle h, int attribute, const void* callback) {
    if (h == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    if (callback == nullptr) {
        return TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
    }
    EnvData* e = h->env.get();
    switch (attribute) {
        case TRV_IO_CALLBACK:
            if (!h->is_connection) {
                return TRV_ERR_ATTRIBUTE_INVALID_ID;  // set per connection
            }
            // The structure is copied, so the caller's own may go away after the call, but the
            // functions it names must remain callable.
            h->io = *static_cast<const trv_io_callback*>(callback);
            return TRV_OK;
        case TRV_SID_CACHE_CALLBACK: {
            const auto* s = static_cast<const trv_sid_cache_callback*>(callback);
            // All four functions are required because the session call-backs call them without a
            // null test. The set is fixed before initialisation, since trv_environment_init
            // decides by it whether to install those call-backs.
            if (h->is_connection || e->initialised || s->get == nullptr || s->put == nullptr ||
                s->remove == nullptr || s->release == nullptr) {
                return h->is_connection ? TRV_ERR_ATTRIBUTE_INVALID_ID
                                        : TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
            }
            e->sid = *s;
            e->have_sid_cache = true;
            return TRV_OK;
        }
        case TRV_RESET_SESSION_TYPE_CALLBACK:
            if (h->is_connection) {
                return TRV_ERR_ATTRIBUTE_INVALID_ID;
            }
            // A function pointer passed as const void*, so it is cast back to its type.
            // session_type_for reads it at each use.
            e->reset =
                reinterpret_cast<trv_reset_session_type_callback>(const_cast<void*>(callback));
            return TRV_OK;
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_get_enum(trv_handle h, int attribute, int* value) {
    if (h == nullptr || value == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    switch (attribute) {
        case TRV_AES_SUPPORT:
            *value = TRV_AES_ON;
            return TRV_OK;
        case TRV_SESSION_TYPE:
            *value = h->env->session_type;
            return TRV_OK;
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_get_numeric_value(trv_handle h, int attribute, int* value) {
    if (h == nullptr || value == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    switch (attribute) {
        case TRV_FD:
            if (!h->is_connection) {
                return TRV_ERR_ATTRIBUTE_INVALID_ID;
            }
            *value = h->fd;
            return TRV_OK;
        // Read from the shared context, so a connection handle gives its environment's timeout.
        case TRV_V3_SESSION_TIMEOUT:
            *value = static_cast<int>(SSL_CTX_get_timeout(h->env->ctx));
            return TRV_OK;
        case TRV_CERT_VALIDATION_REASON:
            // Does not ask for a finished handshake, so a caller can learn the reason after
            // trv_secure_soc_init has returned TRV_ERR_BAD_CERT. The number is an X509_V_ code of
            // OpenSSL.
            if (!h->is_connection || h->ssl == nullptr) {
                return TRV_ERR_ATTRIBUTE_INVALID_ID;
            }
            *value = static_cast<int>(SSL_get_verify_result(h->ssl));
            return TRV_OK;
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_get_buffer(trv_handle h, int attribute, char** buffer, int* length) {
    if (h == nullptr || buffer == nullptr || length == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    *buffer = nullptr;
    *length = 0;
    // An environment gives back its configuration at any time; the values of a connection come
    // from its session and therefore need a completed handshake.
    EnvData* e = h->env.get();
    if (!h->is_connection) {
        switch (attribute) {
            case TRV_KEYRING_FILE:
                return out_buffer(&e->readback, e->key_file, buffer, length);
            case TRV_KEYRING_LABEL:
                return out_buffer(&e->readback, e->key_label, buffer, length);
            default:
                return TRV_ERR_ATTRIBUTE_INVALID_ID;
        }
    }
    if (!h->handshaken) {
        return TRV_ERR_INVALID_STATE;
    }
    switch (attribute) {
        case TRV_CONNECT_CIPHER_SPEC:
            return out_buffer(&h->readback, SSL_CIPHER_get_name(SSL_get_current_cipher(h->ssl)),
                              buffer, length);
        case TRV_CONNECT_SEC_TYPE:
            return out_buffer(&h->readback, SSL_get_version(h->ssl), buffer, length);
        case TRV_SID_VALUE: {
            unsigned int n = 0;
            const SSL_SESSION* s = SSL_get_session(h->ssl);
            const unsigned char* id = s != nullptr ? SSL_SESSION_get_id(s, &n) : nullptr;
            return out_buffer(&h->readback, sid_text(id, id != nullptr ? n : 0), buffer, length);
        }
        case TRV_RESUMPTION_VALUE: {
            // The first request draws a random value and stores the current session under it;
            // later requests return the same value. With TLS 1.3 the ticket arrives after the
            // handshake, and client_new_cb then replaces the stored session.
            if (!h->has_resume_key) {
                SSL_SESSION* s = SSL_get1_session(h->ssl);
                if (s == nullptr || RAND_bytes(h->resume_key.data(), 16) != 1) {
                    // On failure the reference taken above is given back; SSL_SESSION_free accepts
                    // the null case too.
                    SSL_SESSION_free(s);
                    return TRV_ERR_INVALID_STATE;
                }
                h->has_resume_key = true;
                // The table takes over the reference from SSL_get1_session, so it is not freed
                // here.
                resumeTable().put(h->resume_key, s);
            }
            return out_buffer(&h->readback,
                              std::string(reinterpret_cast<const char*>(h->resume_key.data()), 16),
                              buffer, length);
        }
        case TRV_UNKNOWN_REVOCATION_SUBJECT:
            return out_buffer(&h->readback, h->unknown_subject, buffer, length);
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_get_cert_info(trv_handle conn, int attribute, trv_cert_data_elem** elements,
                                int* count) {
    if (conn == nullptr || !conn->is_connection || elements == nullptr || count == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    *elements = nullptr;
    *count = 0;
    if (attribute != TRV_PARTNER_CERT_INFO) {
        return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
    if (!conn->handshaken) {
        return TRV_ERR_INVALID_STATE;
    }
    X509* peer = SSL_get0_peer_certificate(conn->ssl);
    if (peer == nullptr) {
        return TRV_ERR_INVALID_STATE;  // the partner sent no certificate
    }
    // Refills the connection's two vectors, so elements returned by an earlier call are no longer
    // valid.
    trvkit::cert_elements(peer, &conn->cert_texts, &conn->cert_elements);
    *elements = conn->cert_elements.data();
    *count = static_cast<int>(conn->cert_elements.size());
    return TRV_OK;
}

int trv_check_partner_host(trv_handle conn, const char* host) {
    if (conn == nullptr || !conn->is_connection || host == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    // The result depends on the certificate of a finished handshake, so this check comes after
    // trv_secure_soc_init, which verifies the chain but compares no host name.
    if (!conn->handshaken) {
        return TRV_ERR_INVALID_STATE;
    }
    X509* peer = SSL_get0_peer_certificate(conn->ssl);
    if (peer == nullptr) {
        return TRV_ERR_INVALID_STATE;
    }
    std::string name(host);
    // An IPv6 literal may come in brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        // "[::1]" has five characters, and the three in the middle, "::1", remain.
        name = name.substr(1, name.size() - 2);
    }
    unsigned char ip[16];
    // Text that parses as an address is compared with the certificate's IP entries, other text
    // with its DNS names. The 16 bytes hold either kind; their contents are not used further.
    bool isAddress = inet_pton(AF_INET, name.c_str(), ip) == 1 ||
                     inet_pton(AF_INET6, name.c_str(), ip) == 1;
    int rc = isAddress ? X509_check_ip_asc(peer, name.c_str(), 0)
                       : X509_check_host(peer, name.c_str(), name.size(),
                                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    // Only 1 is a match. Zero means no match and negative values mean an error, and both are
    // treated as a bad certificate.
    return rc == 1 ? TRV_OK : TRV_ERR_BAD_CERT;
}

int trv_secure_soc_open(trv_handle env, trv_handle* conn) {
    if (conn == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    *conn = nullptr;
    if (env == nullptr || env->is_connection) {
        return TRV_INVALID_HANDLE;
    }
    if (!env->env->initialised) {
        return TRV_ERR_INVALID_STATE;
    }
    auto* c = new (std::nothrow) trv_handle_s;
    if (c == nullptr) {
        return TRV_INSUFFICIENT_STORAGE;
    }
    c->is_connection = true;
    // Shares ownership of the environment's data, so the environment handle may be closed while
    // this connection is open.
    c->env = env->env;
    c->ssl = SSL_new(c->env->ctx);
    if (c->ssl == nullptr) {
        delete c;
        return TRV_INSUFFICIENT_STORAGE;
    }
    // Lets the OpenSSL call-backs, which receive only the SSL object, find their connection.
    SSL_set_app_data(c->ssl, c);
    *conn = c;
    return TRV_OK;
}

// Runs the handshake over the descriptor set before. A connection gets through it once: after
// success a second call is refused.
int trv_secure_soc_init(trv_handle conn) {
    if (conn == nullptr || !conn->is_connection) {
        return TRV_INVALID_HANDLE;
    }
    if (conn->fd < 0 || conn->handshaken) {
        return TRV_ERR_INVALID_STATE;
    }
    EnvData* e = conn->env.get();
    int session_type = e->session_type;
    BIO* bio = BIO_new(bio_method());
    if (bio == nullptr) {
        return TRV_INSUFFICIENT_STORAGE;
    }
    BIO_set_data(bio, conn);
    // With the same BIO for reading and writing, the SSL object takes over the single reference,
    // so the BIO is freed with it and not here.
    SSL_set_bio(conn->ssl, bio, bio);
    bool server = session_type != TRV_CLIENT_SESSION;
    if (server) {
        if (e->reset != nullptr) {
            e->reset(&session_type, nullptr);
        }
        SSL_set_accept_state(conn->ssl);
    } else {
        SSL_set_connect_state(conn->ssl);
    }
    if (conn->io.sockopt != nullptr) {
        conn->io.sockopt(conn->fd, TRV_SOCKOPT_BEFORE_HANDSHAKE);
    }
    int ok = SSL_do_handshake(conn->ssl);
    // Called whether or not the handshake succeeded, so socket options changed before it, such as
    // timeouts, can be put back.
    if (conn->io.sockopt != nullptr) {
        conn->io.sockopt(conn->fd, TRV_SOCKOPT_AFTER_HANDSHAKE);
    }
    if (ok != 1) {
        conn->failed = true;
        // A verification error is reported ahead of the general handshake error, because it tells
        // the caller more. SSL_get_error consults the error queue, so the queue is cleared only
        // after it.
        long verify = SSL_get_verify_result(conn->ssl);
        int err = SSL_get_error(conn->ssl, ok);
        ERR_clear_error();
        if (verify != X509_V_OK) {
            return TRV_ERR_BAD_CERT;
        }
        return err == SSL_ERROR_SYSCALL ? TRV_ERR_IO : TRV_ERR_HANDSHAKE;
    }
    conn->handshaken = true;
    // Only a client checks the server's certificate. A configured responder address switches the
    // check on even without TRV_OCSP_ENABLE.
    if (!server && (e->ocsp_enable || !e->ocsp_url.empty())) {
        int rc = check_ocsp(conn);
        if (rc != TRV_OK) {
            // Blocks reads and writes and makes the close skip the closure alert; handshaken stays
            // true, so the certificate can still be examined.
            conn->failed = true;
            return rc;
        }
    }
    return TRV_OK;
}

int trv_secure_soc_read(trv_handle conn, char* buffer, int size, int* count) {
    if (conn == nullptr || !conn->is_connection || count == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    *count = 0;
    if (!conn->handshaken || conn->failed) {
        return TRV_ERR_INVALID_STATE;
    }
    if (buffer == nullptr || size <= 0) {
        return TRV_ERR_ATTRIBUTE_INVALID_LENGTH;
    }
    size_t n = 0;
    int ok = SSL_read_ex(conn->ssl, buffer, static_cast<size_t>(size), &n);
    if (ok == 1) {
        *count = static_cast<int>(n);
        return TRV_OK;
    }
    int err = SSL_get_error(conn->ssl, ok);
    ERR_clear_error();
    // The peer has finished, by a closure alert or, with SSL_OP_IGNORE_UNEXPECTED_EOF, by just
    // closing. This is not marked as a failure, so trv_secure_soc_close still sends its own alert.
    if (err == SSL_ERROR_ZERO_RETURN) {
        return TRV_ERR_SOCKET_CLOSED;
    }
    // Other errors are final: OpenSSL does not allow the connection to be used after them, so
    // later calls stop at the state check.
    conn->failed = true;
    return TRV_ERR_IO;
}

int trv_secure_soc_write(trv_handle conn, const char* data, int length, int* count) {
    if (conn == nullptr || !conn->is_connection || count == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    *count = 0;
    if (!conn->handshaken || conn->failed) {
        return TRV_ERR_INVALID_STATE;
    }
    if (data == nullptr || length < 0) {
        return TRV_ERR_ATTRIBUTE_INVALID_LENGTH;
    }
    // Handled before OpenSSL is called, so an empty write is a success that sends nothing.
    if (length == 0) {
        return TRV_OK;
    }
    size_t n = 0;
    int ok = SSL_write_ex(conn->ssl, data, static_cast<size_t>(length), &n);
    // Partial writes are not enabled, so success means that the whole of data went out and n
    // equals length.
    if (ok == 1) {
        *count = static_cast<int>(n);
        return TRV_OK;
    }
    ERR_clear_error();
    conn->failed = true;
    return TRV_ERR_IO;
}

int trv_secure_soc_close(trv_handle* conn) {
    if (conn == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    trv_handle c = *conn;
    if (c == nullptr) {
        return TRV_OK;
    }
    if (!c->is_connection) {
        return TRV_INVALID_HANDLE;
    }
    // OpenSSL forbids a shutdown after a fatal error or before the handshake is complete. The
    // single call sends the closure alert and does not wait for the peer's.
    if (c->handshaken && !c->failed) {
        SSL_shutdown(c->ssl);
    }
    ERR_clear_error();
    // The SSL object goes first, since its BIO and app data point to the handle. Deleting the
    // handle then gives up its share of the environment, which may be the last one.
    SSL_free(c->ssl);
    delete c;
    *conn = nullptr;
    return TRV_OK;
}

int trv_secure_soc_misc(trv_handle conn, int request) {
    if (conn == nullptr || !conn->is_connection) {
        return TRV_INVALID_HANDLE;
    }
    if (request != 101) {
        return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
    if (!conn->handshaken || conn->failed) {
        return TRV_ERR_INVALID_STATE;
    }
    int ok = 1;
    if (SSL_version(conn->ssl) >= TLS1_3_VERSION) {
        // TLS 1.3 has no renegotiation: the session type is taken now, and a certificate is
        // asked for after the handshake (when the client offered that); nothing else to redo.
        if (session_type_for(conn->env.get(), sid_text(conn->ssl)) ==
            TRV_SERVER_SESSION_WITH_CL_AUTH) {
            SSL_set_verify(conn->ssl, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
            // Fails when the client did not offer authentication after the handshake; the caller
            // then gets TRV_ATTRIBUTE_INVALID_OPTION and the connection remains usable.
            ok = SSL_verify_client_post_handshake(conn->ssl);
        }
    } else {
        // The next read or write sends the hello request; the client's hello then takes the
        // session type (client_hello_cb).
        ok = SSL_renegotiate(conn->ssl);
        // Set only when the renegotiation was accepted, so that client_hello_cb does not take an
        // unrelated hello for the answer.
        conn->reset_pending = ok == 1;
        if (conn->reset_pending) {
            // The client's hello that answers is let through, this once.
            SSL_set_options(conn->ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
        }
    }
    ERR_clear_error();
    return ok == 1 ? TRV_OK : TRV_ATTRIBUTE_INVALID_OPTION;
}

int trv_get_cert_by_label(trv_handle env, const char* label, void** cert, int* length) {
    if (cert != nullptr) {
        *cert = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (env == nullptr || label == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    // Finds signer certificates as well as personal ones. Before trv_environment_init has loaded
    // the key database there are no entries, so each label is unknown.
    const KeyEntry* k = env->env->find(label);
    if (k == nullptr) {
        return TRV_ERR_NO_CERTIFICATE;
    }
    // The pointer is an X509 object owned by the environment: the caller must not free it or use
    // it after the environment's data is gone.
    if (cert != nullptr) {
        *cert = k->cert;
    }
    return TRV_OK;
}

// Returns constant text that needs no freeing. An unknown code gets a general text, so the result
// is not null.
const char* trv_strerror(int rc) {
    switch (rc) {
        case TRV_OK:
            return "No error";
        case TRV_INVALID_HANDLE:
            return "The handle is not valid";
        case TRV_ERR_ATTRIBUTE_INVALID_ID:
            return "The attribute identifier is not valid";
        case TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION:
            return "The enumeration value is not valid for the attribute";
        case TRV_ERR_ATTRIBUTE_INVALID_LENGTH:
            return "The buffer length is not valid";
        case TRV_ERR_ATTRIBUTE_INVALID_NUMERIC_VALUE:
            return "The numeric value is not valid for the attribute";
        case TRV_ERR_ATTRIBUTE_INVALID_BUFFER:
            return "The buffer value is not valid for the attribute";
        case TRV_ERR_INVALID_STATE:
            return "The handle is in the wrong state for the operation";
        case TRV_INSUFFICIENT_STORAGE:
            return "Insufficient storage is available";
        case TRV_ERR_INIT_FAILED:
            return "The environment could not be initialised: no protocol is enabled";
        case TRV_ERR_KEYRING_OPEN:
            return "The key database could not be opened";
        case TRV_ERR_NO_PASSWORD:
            return "Neither a key database password nor a stash file is set";
        case TRV_ERR_STASH_FILE:
            return "The stash file could not be read";
        case TRV_ERR_NO_PRIVATE_KEY:
            return "The certificate has no private key in the key database";
        case TRV_ERR_HANDSHAKE:
            return "The SSL handshake failed";
        case TRV_ERR_IO:
            return "The connection failed or timed out";
        case TRV_ERR_FIPS_NOT_AVAILABLE:
            return "FIPS mode is not available";
        case TRV_ERR_NO_CERTIFICATE:
            return "No certificate has the label";
        case TRV_ERR_BAD_CERT:
            return "The certificate is not valid";
        case TRV_ERR_SOCKET_CLOSED:
            return "The peer closed the connection";
        case TRV_ATTRIBUTE_INVALID_OPTION:
            return "The option is not available";
        default:
            return "Unknown error";
    }
}

const char* trv_environment_error_detail(trv_handle env) {
    // Points into the environment, so it is valid until the next trv_environment_init or the
    // close. A null or connection handle gives an empty string instead of null.
    return env != nullptr && !env->is_connection ? env->env->error_detail.c_str() : "";
}

struct ssl_ctx_st* trv_environment_ssl_ctx(trv_handle env) {
    // Borrowed: the context stays owned by the environment and must not be freed by the caller.
    return env != nullptr && !env->is_connection ? env->env->ctx : nullptr;
}

}  // extern "C"
