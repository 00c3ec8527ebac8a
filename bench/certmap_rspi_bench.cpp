// The directory adapter's user search against libldap: 8 threads look users up by e-mail
// address one level below "ou=people,dc=a,dc=b" of one slapd, first through
// rspi_search_for_user over a handle with 16 pooled connections, then with libldap directly,
// each thread searching on two of 16 bound connections of its own (no pool, no locks). Prints
// searches per second of each and the ratio (ours / libldap; goal: at least 0.8).
#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "tests/fixtures/slapd_fixture.h"
#include "webruntime/authn/modules/certmapauthn/ldap/rspi_adapter.h"

namespace {

// A slapd is started and filled with generated entries, an adapter configuration pointing at it is
// written, and two lambdas, ours and peer, are timed in turn through threadsBestOf. The setup
// order matters: the environment is set before the settings are reloaded, the key file exists
// before the password is sealed, and the sealed password is in the configuration before the
// adapter starts. Both lambdas draw filters from the same users and report to one failure counter,
// and rates are printed only if it stays at zero.
constexpr int kThreads = 8;
// Must be at least twice kThreads: peer indexes direct with my_slot * 2 + (i & 1), which reaches 7
// * 2 + 1 = 15.
constexpr int kConnections = 16;
constexpr int kPerThread = 1500;
constexpr int kUsers = 200;
const char kBindDn[] = "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,dc=a,dc=b";
const char kPassword[] = "kadmin-pw";
const char kBase[] = "ou=people,dc=a,dc=b";

// Entries are written parents first, since a directory refuses an entry whose parent does not
// exist. The loop puts one more cn in front of dn each time, and after four rounds dn is the
// parent of kBindDn.
std::string directory_ldif() {
    std::string ldif = "dn: dc=a,dc=b\nobjectClass: dcObject\nobjectClass: organization\n"
                       "dc: a\no: a\n\n";
    std::string dn = "dc=a,dc=b";
    for (const char* cn : {"Kelvani KS Domains", "default", "system", "users"}) {
        dn = std::string("cn=") + cn + "," + dn;
        ldif += "dn: " + dn + "\nobjectClass: device\ncn: " + cn + "\n\n";
    }
    ldif += std::string("dn: ") + kBindDn + "\nobjectClass: person\ncn: kadmin\nsn: K\n" +
            "userPassword: " + kPassword + "\n\n";
    ldif += std::string("dn: ") + kBase + "\nobjectClass: organizationalUnit\nou: people\n\n";
    // inetOrgPerson does not allow a distinguishedName attribute; extensibleObject is what lets
    // the entry carry it.
    for (int i = 0; i < kUsers; ++i) {
        std::string uid = "u" + std::to_string(i);
        ldif += "dn: uid=" + uid + "," + kBase + "\nobjectClass: inetOrgPerson\n" +
                "objectClass: extensibleObject\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
                "\nmail: " + uid + "@a.b\ndistinguishedName: uid=" + uid + "," + kBase + "\n\n";
    }
    return ldif;
}

// The modulo keeps the filter on an existing user: 205 gives u5. One entry has that address, which
// is what peer's count of 1 relies on.
std::string filter_for(int i) { return "(mail=u" + std::to_string(i % kUsers) + "@a.b)"; }

}  // namespace

int main() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/certmap-rspi-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("KS_REGISTRY_SOFTWARE_ORVANE_XRMLDAP_6_3_LDAPHOME", KS_BENCH_LDAP_HOME, 1);
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (dir + "/key").c_str(), 1);
    // The temporary stream is destroyed at the end of the statement, so the key is fully on disk
    // before the reload.
    std::ofstream(dir + "/key") << std::string(64, 'f') << "\n";
    ks_settings_reload();

    kstest::Slapd server;
    server.add_suffix("dc=a,dc=b");
    std::string why;
    if (!server.start(&why) || !server.add(directory_ldif(), &why, server.second_admin_dn())) {
        std::fprintf(stderr, "slapd: %s\n", why.c_str());
        return 1;
    }
    // Cuts the scheme and the two slashes off the URI, as the primary-domain line takes the host
    // part alone after the bar.
    std::string host = server.uri().substr(server.uri().find("//") + 2);
    std::string sealed;
    if (!ks_obfuscate_value(kPassword, &sealed)) {
        std::fprintf(stderr, "the password does not seal\n");
        return 1;
    }
    std::string adapter = dir + "/activedir_ldap.conf";
    std::ofstream(adapter) << "[kobr-registry]\nbind-id = kadmin\nbind-pwd = " << sealed
                           << "\nldap-client-timeout = 5\nmax-connections-per-ad-domain = "
                           << kConnections << "\nprimary-domain = a.b|" << host << "\n";
    chmod(adapter.c_str(), 0600);
    rspi_handle handle = nullptr;
    uint32_t st = rspi_lib_init();
    if (st == 0) {
        st = rspi_initialize(&handle, adapter.c_str(), nullptr, "default");
    }
    if (st != 0) {
        std::fprintf(stderr, "the adapter does not start: %u\n", st);
        return 1;
    }

    std::vector<LDAP*> direct(kConnections, nullptr);
    for (LDAP*& ld : direct) {
        // ldap_sasl_bind_s needs protocol version 3, so the option is set before the bind.
        int version = LDAP_VERSION3;
        // The berval carries an explicit length, and the - 1 leaves out the terminating zero,
        // which would otherwise be sent as part of the password.
        berval cred{sizeof kPassword - 1, const_cast<char*>(kPassword)};
        if (ldap_initialize(&ld, server.uri().c_str()) != LDAP_SUCCESS ||
            ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
            ldap_sasl_bind_s(ld, kBindDn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) !=
                LDAP_SUCCESS) {
            std::fprintf(stderr, "libldap does not bind\n");
            return 1;
        }
    }

    std::atomic<int> failures{0};
    std::atomic<int> next{0};
    // The user number mixes the loop index with a counter shared by the threads: i = 30 with a
    // counter remainder of 5 gives 245, hence u45. A search that succeeds but leaves name null
    // also counts as a failure.
    auto ours = [&](int i) {
        rspi_user* user = rspi_alloc_user();
        std::string filter = filter_for(i * kThreads + next.fetch_add(1) % kThreads);
        if (rspi_search_for_user(handle, user, kBase, "uid", filter.c_str()) != 0 ||
            user->name == nullptr) {
            failures.fetch_add(1);
        }
        rspi_free_user(user);
    };
    std::atomic<int> slot{0};
    // Each thread has its own copy, starting at -1, and draws its slot on its first search.
    // threadsBestOf starts eight new threads per round, so they draw eight consecutive numbers and
    // the slots 0 to 7 are distinct.
    thread_local int my_slot = -1;
    auto peer = [&](int i) {
        if (my_slot < 0) {
            my_slot = slot.fetch_add(1) % kThreads;
        }
        // Slot 3 owns connections 6 and 7 and takes them in turn, 6 for even i and 7 for odd i, so
        // no two threads use one handle at the same time.
        LDAP* ld = direct[static_cast<size_t>(my_slot * 2 + (i & 1))];
        std::string filter = filter_for(i * kThreads + my_slot);
        char uid[] = "uid", dn_attr[] = "distinguishedName";
        char* attrs[] = {uid, dn_attr, nullptr};
        LDAPMessage* res = nullptr;
        // The && counts entries only after a successful search. Exactly one is required, so an
        // empty result is a failure and not a fast search.
        bool ok = ldap_search_ext_s(ld, kBase, LDAP_SCOPE_ONELEVEL, filter.c_str(), attrs, 0,
                                    nullptr, nullptr, nullptr, 0, &res) == LDAP_SUCCESS &&
                  ldap_count_entries(ld, res) == 1;
        if (ok) {
            LDAPMessage* e = ldap_first_entry(ld, res);
            berval** v = ldap_get_values_len(ld, e, "uid");
            ok = v != nullptr && v[0] != nullptr;
            ldap_value_free_len(v);
        }
        // Outside the if, so that a result message is also released when the search or the count
        // fails.
        ldap_msgfree(res);
        if (!ok) {
            failures.fetch_add(1);
        }
    };

    const double total = static_cast<double>(kThreads) * kPerThread;
    // Rounds alternate so that both sides see the same load on a shared machine.
    double ours_ms = 1e99, peer_ms = 1e99;
    for (int round = 0; round < 3; ++round) {
        ours_ms = std::min(ours_ms, ksbench::threadsBestOf(kThreads, kPerThread, ours, 1));
        slot = 0;
        peer_ms = std::min(peer_ms, ksbench::threadsBestOf(kThreads, kPerThread, peer, 1));
    }
    // The counter covers all rounds of both sides, so a single failed search suppresses the
    // figures.
    if (failures.load() != 0) {
        std::fprintf(stderr, "%d searches failed\n", failures.load());
        return 1;
    }
    // total is 8 * 1500 = 12000 searches in one round, so 2000 ms gives 6000 searches per second.
    double ours_rate = total / (ours_ms / 1000.0);
    double peer_rate = total / (peer_ms / 1000.0);
    std::printf("user search, %d threads: rspi_search_for_user (%d pooled connections) %.0f/s, "
                "libldap (%d bound connections) %.0f/s, ratio %.2f (goal: at least 0.8)\n",
                kThreads, kConnections, ours_rate, kConnections, peer_rate, ours_rate / peer_rate);
    // The connections are closed while the server is still running, before server.stop.
    for (LDAP* ld : direct) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    rspi_terminate(handle);
    server.stop();
    std::string cmd = "rm -rf " + dir;
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
