#include "sessionserver/azn_service/ksv_admin_cli.h"

#include <strings.h>

#include <ctime>
#include <functional>
#include <new>
#include <vector>

#include "platform/ksz/ztime.h"
#include "sessionserver/admin/cli/ksv_admin_handle_mgr.h"
#include "sessionserver/core/svcutl/vrs_svc.h"
#include "sessionserver/core/vrs_util.h"

namespace {

constexpr uint32_t kNoMemory = 0x38C52097u;
constexpr uint32_t kNotAvailable = 0x38C52099u;
constexpr uint32_t kBadInput = 0x38C5209Bu;
constexpr uint32_t kDoesNotFit = 0x38C521EAu;
constexpr uint32_t kBadParameter = 0x38C52146u;
constexpr uint32_t kServerOk = 0x38C5812Cu;
constexpr uint32_t kNotAuthorized = 0x38C5812Fu;
constexpr uint32_t kVersionRefused = 0x38C58140u;
constexpr uint32_t kInvalidRequest = 0x38C58142u;

constexpr uint32_t kReplicaJoined = 0x38C52134u;
constexpr uint32_t kNoReplicas = 0x38C52135u;
constexpr uint32_t kUnknownRealm = 0x38C52136u;
constexpr uint32_t kNoReplicaSets = 0x38C52137u;
constexpr uint32_t kKey = 0x38C52138u;
constexpr uint32_t kNewKey = 0x38C52139u;
constexpr uint32_t kTraceLevel = 0x38C5213Au;
constexpr uint32_t kNoRealms = 0x38C5213Bu;
constexpr uint32_t kSession = 0x38C5213Du;
constexpr uint32_t kInvalidArgument = 0x38C5213Eu;
constexpr uint32_t kNewKeyForever = 0x38C52141u;
constexpr uint32_t kKeyForever = 0x38C52142u;
constexpr uint32_t kSessionCounts = 0x38C52143u;
constexpr uint32_t kVersionsHeader = 0x38C52144u;
// The session data that names a user's sessions, and the one that names a single session.
constexpr uint32_t kUserClass = 0x38C5809Eu;
constexpr uint32_t kUserInstance = 0x38C580A0u;
constexpr uint32_t kIndexClass = 0x38C580A1u;
constexpr uint32_t kIndexInstance = 0x38C580A3u;

KSVAdminHandleMgr& handles() { return KSVAdminHandleMgr::instance(); }

// A server time as the administrator reads it.
std::string utc(uint32_t time) {
    const int64_t t = time;
    struct tm parts {};
    char buf[1024];
    if (zgmtime(&t, &parts) == nullptr ||
        strftime(buf, sizeof buf, "%Y-%m-%d-%H:%M:%S UTC", &parts) == 0) {
        return std::to_string(time);
    }
    return buf;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += (i > 0 ? "\n" : "") + lines[i];
    }
    return text;
}

// What one command run produces: its lines (added when there are any), or the status of
// the server call (reported to the administrator), or the status of building the lines (not
// reported).
struct Output {
    std::vector<std::string> lines;
    uint32_t built = 0;
};

// One command run against an instance: the locale, the handle lent for the task and the
// requester's names, all given back when the run ends.
class Run {
  public:
    Run(const char* locale, azn_attrlist_h_t out) : locale_(locale), out_(out) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        azn_release_string(&user_);
        azn_release_string(&registry_);
        handles().giveBack(&handle_);
    }

    // The instance word: "ksv." and a name, or "ksv" or a leading part of it for the default
    // instance (case counts).
    uint32_t select(const std::string& word) {
        if (word.rfind("ksv.", 0) == 0) {
            name_ = word.substr(4);
            named_ = true;
            return 0;
        }
        return std::string("ksv").rfind(word, 0) == 0 && !word.empty() ? 0 : kBadParameter;
    }
    uint32_t connect(azn_creds_h_t creds) {
        uint32_t st = handles().acquire(instance(), &handle_);
        if (st != 0) {
            return st;
        }
        if (azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &user_) != 0 ||
            user_ == nullptr) {
            return kNotAvailable;
        }
        if (azn_creds_get_attr_value_string(creds, 0, azn_cred_registry_id, &registry_) != 0) {
            registry_ = nullptr;
        }
        // The requester by name: the plug-in holds no session or password of the
        // administrator, and none travels with a task.
        auth_ = {user_, registry_, nullptr, nullptr};
        return 0;
    }
    vr_dsess_admin_handle_t* handle() { return handle_.handle; }
    const vr_dsess_admin_auth_t* auth() const { return &auth_; }

    // The catalogue text, filled with the inserts when they are given; false (and *status)
    // when it cannot be had.
    bool text(uint32_t message, const std::vector<KSVAdminInsert>& inserts, std::string* out,
              uint32_t* status) const {
        std::string raw = ksv_admin_text(message, locale_, status);
        if (*status != 0) {
            return false;
        }
        if (inserts.empty()) {
            *out = raw;
            return true;
        }
        if (!ksv_admin_format(raw, inserts, out)) {
            *status = kBadInput;
            return false;
        }
        return true;
    }
    // Appends a formatted line; false (and o->built) when it cannot be made.
    bool line(uint32_t message, const std::vector<KSVAdminInsert>& inserts, Output* o) const {
        std::string t;
        if (!text(message, inserts, &t, &o->built)) {
            return false;
        }
        o->lines.push_back(t);
        return true;
    }
    uint32_t add(const std::string& text) const { return ksv_admin_result(out_, text); }

    // The text of a failed call for the administrator, and the command's result. A server
    // that refuses the client's interface version is asked which versions it supports.
    uint32_t report(uint32_t status) const {
        uint32_t st = 0;
        std::string text;
        if (!this->text(status, {}, &text, &st)) {
            return st;
        }
        if (status == kVersionRefused) {
            std::string header;
            if (!this->text(kVersionsHeader, {}, &header, &st)) {
                return st;
            }
            KSVAdminHandleMgr::Handle second;
            st = handles().acquire(instance(), &second);
            vr_dsess_admin_mv_string_t versions{0, nullptr};
            if (st == 0) {
                st = vr_dsess_admin_get_server_version(second.handle, &versions);
            }
            handles().giveBack(&second);
            if (st != 0) {
                return st;
            }
            text += "\n\n" + header;
            for (int i = 0; i < versions.count; ++i) {
                text += std::string("\n    ") + versions.values[i];
            }
            vr_dsess_admin_free_t f{VR_DSESS_ADMIN_FREE_MV_STRING, 0, &versions};
            vr_dsess_admin_free(&f);
        }
        add(text);
        return ksv_admin_map_status(status);
    }

  private:
    const char* instance() const { return named_ ? name_.c_str() : nullptr; }

    const char* locale_;
    azn_attrlist_h_t out_;
    std::string name_;
    bool named_ = false;
    KSVAdminHandleMgr::Handle handle_;
    azn_string_t user_ = nullptr;
    azn_string_t registry_ = nullptr;
    vr_dsess_admin_auth_t auth_{nullptr, nullptr, nullptr, nullptr};
};

// A session filter over one value; the class and instance are catalogue texts.
struct Filter {
    Filter() = default;
    Filter(const Filter&) = delete;  // f points into the object
    Filter& operator=(const Filter&) = delete;

    std::string realm, value;
    vr_dsess_admin_session_filter_t f{};
    char* values[1] = {nullptr};

    // False when the class or instance text cannot be had.
    bool make(uint32_t classText, uint32_t instanceText, std::string realmName,
              std::string valueText) {
        uint32_t st = 0;
        const char* dataClass = vrs_msg_get_default_msg(classText, &st);
        const char* instance = vrs_msg_get_default_msg(instanceText, &st);
        if (dataClass == nullptr || instance == nullptr) {
            return false;
        }
        realm = std::move(realmName);
        value = std::move(valueText);
        values[0] = value.data();
        f = {realm.data(), const_cast<char*>(dataClass), const_cast<char*>(instance), 1, values,
             0, nullptr};
        return true;
    }
};

using Call = std::function<uint32_t(Run&, Output*)>;

// The steps every instance command shares: the instance, the handle, the requester, the call,
// the lines as one results entry.
uint32_t perform(const std::vector<std::string>& words, azn_creds_h_t creds, const char* locale,
                 azn_attrlist_h_t out, const Call& call) {
    Run run(locale, out);
    Output o;
    try {
        uint32_t st = run.select(words.at(0));
        if (st == 0) {
            st = run.connect(creds);
        }
        if (st == 0) {
            st = call(run, &o);
        }
        if (st != 0) {
            return run.report(st);
        }
        if (o.built != 0) {
            return ksv_admin_map_status(o.built);
        }
        if (!o.lines.empty()) {
            return ksv_admin_map_status(run.add(joined(o.lines)));
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return run.report(kNoMemory);
    }
}

// A whole decimal number of at least 0; false otherwise.
bool count(const std::string& word, int32_t* value) {
    return vrs_strtol(word.c_str(), 10, value) == 0 && *value >= 0;
}

// Reports an argument of the command that is not a number, with success.
uint32_t invalid_argument(const char* locale, azn_attrlist_h_t out, const char* name) {
    std::string raw, text;
    uint32_t st = 0;
    raw = ksv_admin_text(kInvalidArgument, locale, &st);
    if (st != 0) {
        return ksv_admin_map_status(st);
    }
    if (!ksv_admin_format(raw, {std::string(name)}, &text)) {
        return ksv_admin_map_status(kBadInput);
    }
    return ksv_admin_map_status(ksv_admin_result(out, text));
}

// The realms and key of the cluster, freed when the object goes.
struct Cluster {
    int count = 0;
    vr_dsess_admin_realm_info_t* realms = nullptr;
    vr_dsess_admin_key_info_t key{nullptr, 0, 0};
    ~Cluster() {
        vr_dsess_admin_free_t r{VR_DSESS_ADMIN_FREE_REALMS, count, &realms};
        vr_dsess_admin_free(&r);
        vr_dsess_admin_free_t k{VR_DSESS_ADMIN_FREE_KEY, 0, &key};
        vr_dsess_admin_free(&k);
    }
    uint32_t get(Run& run) {
        return vr_dsess_admin_get_cluster_info(run.handle(), run.auth(), &count, &realms, &key);
    }
    std::vector<std::string> sets(int i) const {
        const vr_dsess_admin_mv_string_t& s = realms[i].replica_sets;
        return std::vector<std::string>(s.values, s.values + s.count);
    }
};

// The key's lines: with an expiry time, or one that never expires.
bool key_lines(Run& run, const vr_dsess_admin_key_info_t& key, uint32_t expiring,
               uint32_t forever, Output* o) {
    const std::string id = key.key_id != nullptr ? key.key_id : "";
    if (key.expiry_time == 0) {
        return run.line(forever, {id, utc(key.creation_time)}, o);
    }
    return run.line(expiring, {id, utc(key.creation_time), utc(key.expiry_time)}, o);
}

// "replica set list [-realm <realm>]": each replica-set name once.
uint32_t replica_set_list(const std::vector<std::string>& w, azn_creds_h_t creds,
                          const char* locale, azn_attrlist_h_t out) {
    if (w.size() != 4 && w.size() != 6) {
        return kDoesNotFit;
    }
    const bool filtered = w.size() == 6;
    if (filtered && (w[4].size() < 2 || w[4].size() > 6 ||
                     strncasecmp(w[4].c_str(), "-realm", w[4].size()) != 0)) {
        return kDoesNotFit;
    }
    return perform(w, creds, locale, out, [&](Run& run, Output* o) {
        Cluster c;
        uint32_t st = c.get(run);
        if (st != 0) {
            return st;
        }
        for (int i = 0; i < c.count; ++i) {
            if (filtered && w[5] != c.realms[i].realm_name) {
                continue;
            }
            for (const std::string& s : c.sets(i)) {
                bool seen = false;
                for (const std::string& l : o->lines) {
                    seen = seen || l == s;
                }
                if (!seen) {
                    o->lines.push_back(s);
                }
            }
        }
        if (o->lines.empty() && filtered) {
            run.line(kUnknownRealm, {}, o);
        }
        return 0u;
    });
}

// The lines of the realm listing or of one realm's replica sets.
Call realms(const std::string* wanted) {
    return [wanted](Run& run, Output* o) {
        Cluster c;
        uint32_t st = c.get(run);
        if (st != 0) {
            return st;
        }
        if (wanted == nullptr) {
            for (int i = 0; i < c.count; ++i) {
                o->lines.emplace_back(c.realms[i].realm_name);
            }
            if (c.count == 0) {
                run.line(kNoRealms, {}, o);
            }
            return 0u;
        }
        for (int i = 0; i < c.count; ++i) {
            if (*wanted == c.realms[i].realm_name) {
                o->lines = c.sets(i);
                if (o->lines.empty()) {
                    run.line(kNoReplicaSets, {}, o);
                }
                return 0u;
            }
        }
        run.line(kUnknownRealm, {}, o);
        return 0u;
    };
}

Call replicas(const std::string& name) {
    return [&name](Run& run, Output* o) {
        int n = 0;
        vr_dsess_admin_replica_info_t* replicas = nullptr;
        uint32_t st =
            vr_dsess_admin_get_replica_set_info(run.handle(), run.auth(), name.c_str(), &n, &replicas);
        if (st != 0) {
            return st;
        }
        for (int i = 0; i < n && o->built == 0; ++i) {
            run.line(kReplicaJoined, {std::string(replicas[i].replica_name), utc(replicas[i].joined)},
                     o);
        }
        if (n > 0) {
            vr_dsess_admin_free_t f{VR_DSESS_ADMIN_FREE_REPLICAS, n, &replicas};
            vr_dsess_admin_free(&f);
        } else {
            run.line(kNoReplicas, {}, o);
        }
        return 0u;
    };
}

uint32_t show_key(Run& run, Output* o) {
    Cluster c;
    uint32_t st = c.get(run);
    if (st == 0) {
        key_lines(run, c.key, kKey, kKeyForever, o);
    }
    return st;
}

uint32_t change_key(Run& run, Output* o) {
    vr_dsess_admin_key_info_t key{nullptr, 0, 0};
    uint32_t st = vr_dsess_admin_generate_new_key(run.handle(), run.auth(), &key);
    if (st == 0) {
        key_lines(run, key, kNewKey, kNewKeyForever, o);
    }
    vr_dsess_admin_free_t f{VR_DSESS_ADMIN_FREE_KEY, 0, &key};
    vr_dsess_admin_free(&f);
    return st;
}

uint32_t get_trace(Run& run, Output* o) {
    int level = 0;
    uint32_t st = vr_dsess_admin_get_trace_level(run.handle(), run.auth(), &level);
    if (st == 0) {
        run.line(kTraceLevel, {int64_t{level}}, o);
    }
    return st;
}

// "session list -realm <realm> <pattern> <max>": a maximum of 0 asks for every session.
uint32_t session_list(const std::vector<std::string>& w, azn_creds_h_t creds, const char* locale,
                      azn_attrlist_h_t out) {
    int32_t maximum = 0;
    if (!count(w.at(6), &maximum)) {
        return invalid_argument(locale, out, "max");
    }
    Filter filter;
    if (!filter.make(kUserClass, kUserInstance, w[4], w[5])) {
        return ksv_admin_map_status(kNotAvailable);
    }
    return perform(w, creds, locale, out, [&](Run& run, Output* o) {
        int matches = 0, n = 0;
        vr_dsess_admin_session_info_t* sessions = nullptr;
        uint32_t st = vr_dsess_admin_list_sessions(run.handle(), run.auth(), &filter.f,
                                                   maximum == 0 ? -1 : maximum, &matches, &n,
                                                   &sessions);
        if (st != 0) {
            return st;
        }
        if (run.line(kSessionCounts, {int64_t{matches}, int64_t{n}}, o)) {
            o->lines.back() += "\n";
        }
        for (int i = 0; i < n && o->built == 0; ++i) {
            run.line(kSession,
                     {std::string(sessions[i].session_name), utc(sessions[i].creation_time),
                      std::string(sessions[i].session_index)},
                     o);
        }
        if (n > 0) {
            vr_dsess_admin_free_t f{VR_DSESS_ADMIN_FREE_SESSIONS, n, &sessions};
            vr_dsess_admin_free(&f);
        }
        return 0u;
    });
}

// The four commands that end or refresh sessions by one value (word 4) in a realm (word 6).
using SessionsCall = uint32_t (*)(vr_dsess_admin_handle_t*, const vr_dsess_admin_auth_t*,
                                  const vr_dsess_admin_session_filter_t*);
uint32_t sessions(const std::vector<std::string>& w, azn_creds_h_t creds, const char* locale,
                  azn_attrlist_h_t out, SessionsCall api, uint32_t classText,
                  uint32_t instanceText) {
    Filter filter;
    if (!filter.make(classText, instanceText, w.at(6), w.at(4))) {
        return ksv_admin_map_status(kNotAvailable);
    }
    return perform(w, creds, locale, out, [&](Run& run, Output*) {
        return api(run.handle(), run.auth(), &filter.f);
    });
}

uint32_t trace_set(const std::vector<std::string>& w, azn_creds_h_t creds, const char* locale,
                   azn_attrlist_h_t out) {
    int32_t level = 0;
    if (vrs_strtol(w.at(3).c_str(), 10, &level) != 0) {
        return invalid_argument(locale, out, "level");
    }
    return perform(w, creds, locale, out, [level](Run& run, Output*) {
        return vr_dsess_admin_set_trace_level(run.handle(), run.auth(), level);
    });
}

// "ksv instances list": the configured instances, without asking a server.
uint32_t instances_list(const std::vector<std::string>&, azn_creds_h_t, const char*,
                        azn_attrlist_h_t out) {
    return ksv_admin_map_status(ksv_admin_result(out, joined(handles().instanceNames())));
}

using Words = std::vector<std::string>;

uint32_t replica_set_show(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return perform(w, c, l, o, replicas(w.at(4)));
}
uint32_t realm_list(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return perform(w, c, l, o, realms(nullptr));
}
uint32_t realm_show(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return perform(w, c, l, o, realms(&w.at(3)));
}
uint32_t key_show(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return perform(w, c, l, o, show_key);
}
uint32_t key_change(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return perform(w, c, l, o, change_key);
}
uint32_t trace_get(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return perform(w, c, l, o, get_trace);
}
uint32_t terminate_session(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return sessions(w, c, l, o, vr_dsess_admin_terminate_sessions, kIndexClass, kIndexInstance);
}
uint32_t refresh_session(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return sessions(w, c, l, o, vr_dsess_admin_refresh_sessions, kIndexClass, kIndexInstance);
}
uint32_t terminate_user(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return sessions(w, c, l, o, vr_dsess_admin_terminate_sessions, kUserClass, kUserInstance);
}
uint32_t refresh_user(const Words& w, azn_creds_h_t c, const char* l, azn_attrlist_h_t o) {
    return sessions(w, c, l, o, vr_dsess_admin_refresh_sessions, kUserClass, kUserInstance);
}

using Body = uint32_t (*)(const Words&, azn_creds_h_t, const char*, azn_attrlist_h_t);

// A command whose execute is one function of its words.
template <Body body>
class KSVAdminCommand final : public KSVAdminCLITaskHandler {
  public:
    using KSVAdminCLITaskHandler::KSVAdminCLITaskHandler;
    uint32_t execute(const Words& words, azn_creds_h_t creds, const char* locale,
                     azn_attrlist_h_t, azn_attrlist_h_t out) override {
        return body(words, creds, locale, out);
    }
};

using KSVAdminReplicaSetList = KSVAdminCommand<replica_set_list>;
using KSVAdminReplicaSetShow = KSVAdminCommand<replica_set_show>;
using KSVAdminRealmList = KSVAdminCommand<realm_list>;
using KSVAdminRealmShow = KSVAdminCommand<realm_show>;
using KSVAdminKeyShow = KSVAdminCommand<key_show>;
using KSVAdminKeyChange = KSVAdminCommand<key_change>;
using KSVAdminSessionList = KSVAdminCommand<session_list>;
using KSVAdminTerminateSession = KSVAdminCommand<terminate_session>;
using KSVAdminRefreshSession = KSVAdminCommand<refresh_session>;
using KSVAdminTerminateUser = KSVAdminCommand<terminate_user>;
using KSVAdminRefreshUser = KSVAdminCommand<refresh_user>;
using KSVAdminTraceSet = KSVAdminCommand<trace_set>;
using KSVAdminTraceGet = KSVAdminCommand<trace_get>;
using KSVAdminInstancesList = KSVAdminCommand<instances_list>;

}  // namespace

uint32_t ksv_admin_map_status(uint32_t status) {
    switch (status) {
        case 0:
        case kServerOk:
            return 0;
        case kNotAvailable:
        case kInvalidRequest:
            return 72;
        case kNotAuthorized:
            return 42;
        default:
            return 1;
    }
}

uint32_t KSVAdminCLITaskHandler::initialize() {
    const char* etc = vrs_get_path(2);
    if (etc == nullptr) {
        return kNotAvailable;
    }
    uint32_t st = handles().initialize(std::string(etc) + "ksksvclicfg.conf");
    return st != 0 ? st : KSVAdminTaskHandler::initialize();
}

uint32_t KSVAdminCLITaskHandler::shutdown() {
    // A stopped command no longer runs: a later start that fails leaves it unmatched, as
    // before the first start, instead of running it without its client.
    forgetPattern();
    handles().release();
    return 0;
}

KSVAdminTaskHandler* ksv_admin_make_command(int row, std::string pattern, uint32_t usage) {
    switch (row) {
        case 0:
            return new KSVAdminReplicaSetList(std::move(pattern), usage);
        case 1:
            return new KSVAdminReplicaSetShow(std::move(pattern), usage);
        case 2:
            return new KSVAdminRealmList(std::move(pattern), usage);
        case 3:
            return new KSVAdminRealmShow(std::move(pattern), usage);
        case 4:
            return new KSVAdminKeyShow(std::move(pattern), usage);
        case 5:
            return new KSVAdminKeyChange(std::move(pattern), usage);
        case 6:
            return new KSVAdminSessionList(std::move(pattern), usage);
        case 7:
            return new KSVAdminTerminateSession(std::move(pattern), usage);
        case 8:
            return new KSVAdminRefreshSession(std::move(pattern), usage);
        case 9:
            return new KSVAdminTerminateUser(std::move(pattern), usage);
        case 10:
            return new KSVAdminRefreshUser(std::move(pattern), usage);
        case 11:
            return new KSVAdminTraceSet(std::move(pattern), usage);
        case 12:
            return new KSVAdminTraceGet(std::move(pattern), usage);
        default:
            return new KSVAdminInstancesList(std::move(pattern), usage);
    }
}
