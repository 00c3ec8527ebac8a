// The "token-card" mechanism: HOTP and TOTP passcodes against the seed that the registry keeps
// for the user. A passcode is taken once: the next acceptable counter (HOTP) or step (TOTP) of
// each card is kept in the state file, which every process that checks passcodes shares under
// a lock. A passcode that matches beyond the window but within the resync window asks for the
// card's next passcode (KQAUTHN_E_NEXT_TOKEN); the pair moves the card's window there.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "webruntime/ksauthnv2/mechanisms.h"
#include "webruntime/ksauthnv2/otp.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/ksutil/stanza_line.h"

namespace ksauthn {

namespace {

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What is kept of one card: the lowest counter or step still acceptable, and for TOTP the
// steps by which the card's clock runs ahead (negative: behind).
struct CardState {
    uint64_t next = 0;
    int64_t drift = 0;
};

struct Pending {
    std::string card;
    uint64_t counter = 0;
    int64_t deadline = 0;
};

struct Failures {
    uint32_t count = 0;
    int64_t until = 0;
};

struct Tokens {
    std::mutex lock;  // one check at a time in this process; the file lock orders processes
    TokenSettings settings;
    std::map<std::string, Pending> pending;    // lower-case user names
    std::map<std::string, Failures> failures;  // lower-case user names
};

Tokens& tokens() {
    static Tokens* t = new Tokens;
    return *t;
}

std::atomic<uint64_t> g_passcodes_computed{0};

// The stand-in card of a name without one: a card of the kind last checked (kind, hash,
// digits, period; a six-digit TOTP card before any) whose seed, drawn at random, is sealed as
// a card's seed is (sealed again after the sealing key changed). Its check costs what a card
// user's does and takes no passcode.
std::mutex g_stand_in_lock;
std::string g_stand_in_sealed;
ksreg::TokenCard g_stand_in_kind;

void remember_card_kind(const ksreg::TokenCard& card) {
    std::lock_guard g(g_stand_in_lock);
    g_stand_in_kind.totp = card.totp;
    g_stand_in_kind.algorithm = card.algorithm;
    g_stand_in_kind.digits = card.digits;
    g_stand_in_kind.period = card.period;
}

ksreg::TokenCard stand_in_card(bool renew) {
    std::lock_guard g(g_stand_in_lock);
    if (renew || g_stand_in_sealed.empty()) {
        unsigned char seed[20];
        std::string sealed;
        if (RAND_bytes(seed, sizeof seed) == 1 &&
            ksreg::encrypt_secret(
                std::string_view(reinterpret_cast<const char*>(seed), sizeof seed), &sealed)) {
            g_stand_in_sealed = sealed;
        }
        OPENSSL_cleanse(seed, sizeof seed);
    }
    ksreg::TokenCard card = g_stand_in_kind;
    card.sealed = g_stand_in_sealed;
    return card;
}

// A card's name in the state file: a digest of its sealed seed, so a new card starts afresh.
std::string card_id(const ksreg::TokenCard& card) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(card.sealed.data(), card.sealed.size(), md, &len, EVP_sha256(), nullptr);
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < 8 && i < len; ++i) {
        s.push_back(d[md[i] >> 4]);
        s.push_back(d[md[i] & 15]);
    }
    return s;
}

// The state file: one line per card, "<card id> <next> <drift> <user>".
class StateFile {
  public:
    explicit StateFile(std::string path) : m_path(std::move(path)) {}
    ~StateFile() {
        if (m_lock_fd >= 0) {
            ::close(m_lock_fd);  // releases the lock
        }
    }
    // Takes the lock and reads the file (a missing file is an empty one).
    bool open() {
        m_lock_fd = ::open((m_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lock_fd < 0 || ::flock(m_lock_fd, LOCK_EX) != 0) {
            return false;
        }
        std::ifstream in(m_path);
        if (!in) {
            return errno == ENOENT;
        }
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string id;
            CardState s;
            std::string user;
            if (ls >> id >> s.next >> s.drift && std::getline(ls >> std::ws, user) && !user.empty()) {
                m_cards[user + "\n" + id] = s;
            }
        }
        return true;
    }
    CardState* find(const std::string& user, const std::string& id) {
        auto it = m_cards.find(user + "\n" + id);
        return it != m_cards.end() ? &it->second : nullptr;
    }
    // Writes the file with the card's new state through a new file that replaces it.
    bool save(const std::string& user, const std::string& id, const CardState& s) {
        m_cards[user + "\n" + id] = s;
        std::string text;
        for (const auto& [key, st] : m_cards) {
            size_t nl = key.find('\n');
            text += key.substr(nl + 1) + " " + std::to_string(st.next) + " " +
                    std::to_string(st.drift) + " " + key.substr(0, nl) + "\n";
        }
        std::string tmp = m_path + ".new";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(tmp.c_str(), m_path.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return false;
        }
        return true;
    }

  private:
    std::string m_path;
    int m_lock_fd = -1;
    std::map<std::string, CardState> m_cards;  // "<user>\n<card id>"
};

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !s.empty();
}

// Holds the seed for the length of one check and clears it after.
struct Seed {
    std::string bytes;
    ~Seed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool parse_count(const std::string& v, uint64_t max, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > max) {
        return false;
    }
    *out = n;
    return true;
}

}  // namespace

bool token_setting(const std::string& key, const std::string& value, TokenSettings* s,
                   std::string* error) {
    uint64_t n = 0;
    auto number = [&](uint64_t max) {
        if (!parse_count(value, max, &n)) {
            *error = "[token-card] " + key + " takes a number up to " + std::to_string(max);
            return false;
        }
        return true;
    };
    if (key == "state-file") {
        if (value.empty() || value[0] != '/') {
            *error = "[token-card] state-file must be an absolute path";
            return false;
        }
        s->state_file = value;
    } else if (key == "window") {
        if (!number(10)) return false;
        s->window = static_cast<uint32_t>(n);
    } else if (key == "resync-window") {
        if (!number(100)) return false;
        s->resync_window = static_cast<uint32_t>(n);
    } else if (key == "hotp-window") {
        if (!number(100)) return false;
        s->hotp_window = static_cast<uint32_t>(n);
    } else if (key == "hotp-resync-window") {
        if (!number(1000)) return false;
        s->hotp_resync_window = static_cast<uint32_t>(n);
    } else if (key == "next-token-seconds") {
        if (!number(3600)) return false;
        s->next_token_seconds = static_cast<int64_t>(n);
    } else if (key == "max-failures") {
        if (!number(1000)) return false;
        s->max_failures = static_cast<uint32_t>(n);
    } else if (key == "lockout-seconds") {
        if (!number(86400 * 365)) return false;
        s->lockout_seconds = static_cast<int64_t>(n);
    } else {
        *error = "unknown [token-card] entry '" + key + "'";
        return false;
    }
    return true;
}

void token_configure(const TokenSettings& s) {
    Tokens& t = tokens();
    std::lock_guard g(t.lock);
    t.settings = s;
    t.pending.clear();
    t.failures.clear();
}

uint32_t token_card_login(const kqauthn_info_t* info, std::string* user_out) {
    if (info == nullptr) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    const auto* d = static_cast<const kqauthn_token_data_t*>(info->data);
    const char* name = d != nullptr && d->user != nullptr && *d->user != '\0' ? d->user
                       : d != nullptr && d->next_token_user != nullptr && *d->next_token_user != '\0'
                           ? d->next_token_user
                           : info->user;
    if (name == nullptr || *name == '\0' || std::strpbrk(name, "\r\n") != nullptr) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    std::string_view passcode = d != nullptr && d->passcode != nullptr ? d->passcode : "";
    if (passcode.empty()) {
        return KQAUTHN_E_EMPTY_PASSWORD;
    }
    uint32_t rst = 0;
    ksreg::Registry* reg = ksreg::registry(&rst);
    if (reg == nullptr) {
        return KQAUTHN_E_REGISTRY_DOWN;
    }
    ksreg::User u;
    ksreg::TokenCard card;
    // No such user and a user without a card look alike, also in the time the failure takes:
    // the check runs against the stand-in card.
    bool stand_in = false;
    switch (reg->token_card(name, &u, &card)) {
        case ksreg::REG_OK:
            remember_card_kind(card);
            break;
        case ksreg::REG_NO_SUCH_OBJECT:
            stand_in = true;
            u = ksreg::User{};
            u.name = name;
            card = stand_in_card(false);
            break;
        case ksreg::REG_SERVER_DOWN:
            return KQAUTHN_E_REGISTRY_DOWN;
        default:
            return KQAUTHN_E_GENERAL;
    }
    int64_t now = now_seconds();
    if (!u.enabled || (u.account_expires != 0 && u.account_expires <= now)) {
        return KQAUTHN_E_ACCOUNT_DISABLED;
    }
    if (u.locked) {
        return KQAUTHN_E_LOCKOUT;
    }
    OtpHash hash = OtpHash::sha1;
    Seed seed;
    if (stand_in && !ksreg::token_seed(card, &seed.bytes)) {
        // Sealed under a key that has changed since: sealed afresh.
        OPENSSL_cleanse(seed.bytes.data(), seed.bytes.size());
        seed.bytes.clear();
        card = stand_in_card(true);
    }
    if (!otp_hash_named(card.algorithm, &hash) ||
        (seed.bytes.empty() && !ksreg::token_seed(card, &seed.bytes))) {
        if (stand_in) {
            return KQAUTHN_E_FAILED;  // nothing can be sealed: no card could be checked either
        }
        std::fprintf(stderr, "ksauthnv2: the token card of %s cannot be unsealed\n",
                     u.name.c_str());
        return KQAUTHN_E_GENERAL;
    }
    if (u.name.empty() || u.name.find_first_of("\r\n") != std::string::npos) {
        return KQAUTHN_E_FAILED;  // the state file keeps one card per line
    }
    std::string key = ks_lower_ascii(u.name);
    std::string id = card_id(card);

    Tokens& t = tokens();
    std::lock_guard g(t.lock);
    const TokenSettings& set = t.settings;
    Failures stand_in_fails;  // a name without a card is never locked out
    Failures& fails = stand_in ? stand_in_fails : t.failures[key];
    if (fails.until > now) {
        return KQAUTHN_E_LOCKOUT;
    }
    StateFile file(set.state_file.empty() ? ks_install_root() + "/var/ks-token-card.state"
                                          : set.state_file);
    if (!file.open()) {
        std::fprintf(stderr, "ksauthnv2: the token state file cannot be used: %s\n",
                     std::strerror(errno));
        return KQAUTHN_E_GENERAL;
    }
    CardState state;
    if (const CardState* s = file.find(key, id)) {
        state = *s;
    } else if (!card.totp) {
        state.next = card.counter;
    }
    const bool well_formed = passcode.size() == card.digits && all_digits(passcode);
    auto matches = [&](uint64_t counter) {
        if (counter < state.next || !well_formed) {
            return false;
        }
        g_passcodes_computed.fetch_add(1, std::memory_order_relaxed);
        const bool same = otp_equal(
            passcode, otp_text(hotp(seed.bytes, counter, card.digits, hash), card.digits));
        return same && !stand_in;
    };
    // Takes the passcode of the counter; a resync also sets a TOTP card's drift.
    auto accept = [&](uint64_t counter, bool resync) -> uint32_t {
        CardState next = state;
        next.next = counter + 1;
        if (card.totp && resync) {
            next.drift = static_cast<int64_t>(counter) -
                         static_cast<int64_t>(totp_step(now, card.period));
        }
        if (!file.save(key, id, next)) {
            std::fprintf(stderr, "ksauthnv2: the token state file cannot be written: %s\n",
                         std::strerror(errno));
            return KQAUTHN_E_GENERAL;
        }
        t.failures.erase(key);
        *user_out = u.name;
        return 0;
    };

    // The passcode that follows the one that asked for it.
    if (auto p = stand_in ? t.pending.end() : t.pending.find(key); p != t.pending.end()) {
        Pending wanted = p->second;
        t.pending.erase(p);
        if (wanted.card == id && wanted.deadline > now) {
            uint64_t last = wanted.counter + 1 + (card.totp ? set.window : 0);
            for (uint64_t c = wanted.counter + 1; c <= last; ++c) {
                if (matches(c)) {
                    return accept(c, true);
                }
            }
        }
    }

    // The counters or steps to try, nearest first: the window, then the resync window.
    std::vector<uint64_t> near;
    std::vector<uint64_t> far;
    if (card.totp) {
        int64_t centre = static_cast<int64_t>(totp_step(now, card.period)) + state.drift;
        auto add = [&](std::vector<uint64_t>& to, int64_t step) {
            if (step >= 0) {
                to.push_back(static_cast<uint64_t>(step));
            }
        };
        add(near, centre);
        for (int64_t i = 1; i <= static_cast<int64_t>(set.window); ++i) {
            add(near, centre - i);
            add(near, centre + i);
        }
        for (int64_t i = set.window + 1; i <= static_cast<int64_t>(set.resync_window); ++i) {
            add(far, centre - i);
            add(far, centre + i);
        }
    } else {
        for (uint64_t i = 0; i <= set.hotp_window; ++i) {
            near.push_back(state.next + i);
        }
        for (uint64_t i = set.hotp_window + 1; i <= set.hotp_resync_window; ++i) {
            far.push_back(state.next + i);
        }
    }
    for (uint64_t c : near) {
        if (matches(c)) {
            return accept(c, false);
        }
    }
    for (uint64_t c : far) {
        if (matches(c)) {
            t.pending[key] = {id, c, now + set.next_token_seconds};
            return KQAUTHN_E_NEXT_TOKEN;
        }
    }
    if (set.max_failures != 0 && ++fails.count >= set.max_failures) {
        fails.count = 0;
        fails.until = now + set.lockout_seconds;
        return KQAUTHN_E_LOCKOUT;
    }
    return KQAUTHN_E_FAILED;
}

uint64_t token_passcodes_computed() {
    return g_passcodes_computed.load(std::memory_order_relaxed);
}

}  // namespace ksauthn
