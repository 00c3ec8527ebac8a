// vrldapsearch: searches an LDAP server over SSL with a key database, for the configuration
// program's check of its SSL page.
//
//   vrldapsearch -2 compliance=<mode> -h <host> -p <port> -Z -K <key file> -y <password file>
//                [-t <seconds>] -s <scope> <filter>
//
// The key database's password comes from a file that only its owner may read, in a directory
// only its owner may enter, or from an in-memory file handed over as /dev/fd/<n>, so that it
// never stands in a command line. The key database's
// certificates become the trusted signers of the search (and its key and certificate, when it
// has them, the client's), in memory files that ldapsearch inherits and opens as /dev/fd/<n>:
// they are on no disk and go with the last process that holds them, however this program
// ends. Then ldapsearch runs against ldaps://<host>:<port>, for at most -t seconds (30 by
// default). Exit codes: 0 the search answered, 1 the
// password does not open the key database, 81 no SSL contact with the server, 116 the key
// database cannot be read (81 too when the search does not end in time), 2 a usage error; another
// LDAP result of the search is passed on (1, 81 and 116 among them as 80). -help prints the
// usage on standard output and exits 0.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/config/memory_file.h"

extern char** environ;

namespace {

constexpr int kOk = 0;
constexpr int kBadPassword = 1;
constexpr int kUsage = 2;
constexpr int kOther = 80;
constexpr int kNoContact = 81;
constexpr int kBadKeyFile = 116;

constexpr char kUsageText[] =
    "Usage: vrldapsearch -2 compliance=<mode> -h <host> -p <port> -Z -K <key file> "
    "-y <password file> [-t <seconds>] -s <scope> <filter>\n"
    "       vrldapsearch -help\n";

int usage() {
    std::fputs(kUsageText, stderr);
    return kUsage;
}

// The descriptor that "/dev/fd/<n>" or "/proc/self/fd/<n>" names, else -1.
int namedDescriptor(const std::string& file) {
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::string p = prefix;
        if (file.size() > p.size() && file.size() - p.size() <= 6 &&
            file.compare(0, p.size(), p) == 0 &&
            file.find_first_not_of("0123456789", p.size()) == std::string::npos)
            return std::atoi(file.c_str() + p.size());
    }
    return -1;
}

// The descriptor of the password: an in-memory file that the caller handed us as /dev/fd/<n>
// (or /proc/self/fd/<n>) is that descriptor itself, never the link opened again, and must be
// a memory file (memfd) of ours, which no other user can reach; a path names a regular file
// that only its owner (us) may use, in a directory of ours that no one else may enter. -1 with
// the reason otherwise.
int openPassword(const std::string& file, std::string* why) {
    if (const int given = namedDescriptor(file); given >= 0) {
        char target[64] = "";
        const std::string link = "/proc/self/fd/" + std::to_string(given);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        struct stat st {};
        if (n > 0 && std::strncmp(target, "/memfd:", 7) == 0 && fstat(given, &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == geteuid())
            return given;
        *why = "the password descriptor " + file + " must be an in-memory file of the owner";
        return -1;
    }
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        *why = "cannot open the password file";
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::string dir = file.substr(0, file.find_last_of('/') == std::string::npos
                                         ? 0
                                         : file.find_last_of('/'));
    struct stat dst {};
    bool dirOk = !dir.empty() && stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode) &&
                 dst.st_uid == geteuid() && (dst.st_mode & 077) == 0;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 || !dirOk) {
        close(fd);
        *why = "the password file must be the owner's alone, in a directory only the owner may "
               "enter";
        return -1;
    }
    return fd;
}

// The password of the file or handed descriptor (closed after, so that the search does not
// inherit it); the trailing line break is not part of it.
bool readPassword(const std::string& file, std::string* out, std::string* why) {
    const int fd = openPassword(file, why);
    if (fd < 0)
        return false;
    // From the start: a handed descriptor shares its offset with the writer's, at the end.
    char buf[1024];
    std::string text;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0 &&
           text.size() < 4096)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    *out = std::move(text);
    return true;
}

// The certificates and key as PEM text in a memory file that children inherit; its path for
// them ("/dev/fd/<n>"), empty when it cannot be made.
std::string memoryPem(const char* name, const std::vector<X509*>& certs, EVP_PKEY* key) {
    BIO* text = BIO_new(BIO_s_secmem());
    bool ok = text != nullptr;
    for (X509* c : certs)
        ok = ok && PEM_write_bio_X509(text, c) == 1;
    if (key != nullptr)
        ok = ok && PEM_write_bio_PrivateKey(text, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    char* data = nullptr;
    long length = ok ? BIO_get_mem_data(text, &data) : 0;
    int fd = ok && length > 0 ? memoryFile(name, data, static_cast<std::size_t>(length), true) : -1;
    BIO_free(text);
    return fd >= 0 ? "/dev/fd/" + std::to_string(fd) : std::string();
}

struct KeyDb {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    ~KeyDb() {
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
    }
};

// 0, kBadPassword or kBadKeyFile.
int openKeyDb(const std::string& file, const std::string& password, KeyDb* db) {
    BIO* in = BIO_new_file(file.c_str(), "rb");
    PKCS12* p12 = in != nullptr ? d2i_PKCS12_bio(in, nullptr) : nullptr;
    BIO_free(in);
    if (p12 == nullptr)
        return kBadKeyFile;
    int rc = kOk;
    if (PKCS12_verify_mac(p12, password.c_str(), -1) != 1) {
        rc = kBadPassword;
    } else if (PKCS12_parse(p12, password.c_str(), &db->key, &db->cert, &db->ca) != 1) {
        rc = kBadKeyFile;
    }
    PKCS12_free(p12);
    ERR_clear_error();
    return rc;
}

// Runs ldapsearch with the environment given beside ours for at most `seconds`; its exit
// code, -1 when it cannot start, -2 when it was stopped for taking too long.
int runSearch(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              unsigned seconds) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> keep;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LDAP", 4) != 0)
            keep.emplace_back(*e);
    }
    keep.insert(keep.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : keep)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (true) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            break;
        if (got < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -2;
        }
        usleep(20000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string compliance, host, port, keyFile, passwordFile, scope = "base", filter;
    std::string limit = "30";
    bool ssl = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string* v) {
            if (i + 1 >= argc)
                return false;
            *v = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "-help" || a == "--help") {
            std::fputs(kUsageText, stdout);
            return kOk;
        }
        if (a == "-2") {
            ok = next(&compliance);
        } else if (a == "-h") {
            ok = next(&host);
        } else if (a == "-p") {
            ok = next(&port);
        } else if (a == "-K") {
            ok = next(&keyFile);
        } else if (a == "-y") {
            ok = next(&passwordFile);
        } else if (a == "-t") {
            ok = next(&limit);
        } else if (a == "-s") {
            ok = next(&scope);
        } else if (a == "-Z") {
            ssl = true;
        } else if (!a.empty() && a[0] != '-' && filter.empty()) {
            filter = a;
        } else {
            ok = false;
        }
        if (!ok)
            return usage();
    }
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        keyFile.empty() || passwordFile.empty() || !ssl || filter.empty() ||
        (scope != "base" && scope != "one" && scope != "sub") || limit.empty() ||
        limit.size() > 4 || limit.find_first_not_of("0123456789") != std::string::npos)
        return usage();
    const unsigned seconds = static_cast<unsigned>(std::stoul(limit));

    std::string password, why;
    if (!readPassword(passwordFile, &password, &why)) {
        std::fprintf(stderr, "vrldapsearch: %s\n", why.c_str());
        return kUsage;
    }
    KeyDb db;
    int rc = openKeyDb(keyFile, password, &db);
    OPENSSL_cleanse(password.data(), password.size());
    if (rc != kOk)
        return rc;

    std::vector<X509*> signers;
    for (int i = 0; db.ca != nullptr && i < sk_X509_num(db.ca); ++i)
        signers.push_back(sk_X509_value(db.ca, i));
    if (db.cert != nullptr)
        signers.push_back(db.cert);
    bool client = db.cert != nullptr && db.key != nullptr;
    const std::string caFile = memoryPem("signers.pem", signers, nullptr);
    const std::string certFile = client ? memoryPem("cert.pem", {db.cert}, nullptr) : "";
    const std::string keyPem = client ? memoryPem("key.pem", {}, db.key) : "";
    bool written = !caFile.empty() && (!client || (!certFile.empty() && !keyPem.empty()));
    if (!written)
        std::perror("vrldapsearch: memory file");
    int code = kOther;
    if (written) {
        std::vector<std::string> env = {"LDAPCONF=/dev/null", "LDAPRC=/dev/null",
                                        "LDAPTLS_CACERT=" + caFile, "LDAPTLS_REQCERT=demand"};
        if (client) {
            env.push_back("LDAPTLS_CERT=" + certFile);
            env.push_back("LDAPTLS_KEY=" + keyPem);
        }
        // The strict modes and Suite B ask for TLS 1.2 at least.
        if (compliance.find("strict") != std::string::npos ||
            compliance.find("suite-b") != std::string::npos)
            env.push_back("LDAPTLS_PROTOCOL_MIN=3.3");
        int got = runSearch({"ldapsearch", "-x", "-LLL", "-o", "nettimeout=" + limit, "-H",
                             "ldaps://" + host + ":" + port, "-b", "", "-s", scope, filter, "1.1"},
                            env, seconds == 0 ? 1 : seconds);
        if (got == 0) {
            code = kOk;
        } else if (got == 255 || got == kNoContact || got == -2) {
            code = kNoContact;  // the server could not be reached, not over SSL or not in time
        } else if (got < 0 || got == kBadPassword || got == kBadKeyFile) {
            code = kOther;
        } else {
            code = got;
        }
    }
    return code;
}
