/*
 * Parses a SOAP body into one operation with named, multi-valued attributes, runs it against the
 * session store and writes the answer envelope. handle drives this: the reader gives a whole
 * request or a reason for a fault, run authorizes the caller and picks the operation by name, and
 * answer_envelope turns the gathered lists and the result code into XML. The three session
 * operations share one path: build a Filter, match it against the store's sessions, then report,
 * end or republish the matches.
 */
#include "sessionserver/server/ksk_admin.h"

#include <fnmatch.h>
#include <strings.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <tuple>

#include "platform/ksira/registry.h"
#include "webruntime/soap/vrwsoap_stub.h"
#include "webruntime/soap/vrwsoap_xml.h"

namespace {

constexpr const char* kInterfaceVersion = "6.0.0.0";

using Lists = std::vector<std::vector<KskAdminAttr>>;

struct StoreDown {};

// Throws only for an unavailable store, which leaves run at once; handle catches it and answers
// serverError. Other statuses pass, so a caller that needs to know whether its change was made, as
// after rollKey or eraseSession, must compare the status with ok itself.
void must(KskStoreStatus s) {
    if (s == KskStoreStatus::unavailable) {
        throw StoreDown{};
    }
}

// "0x1f", "-0x1f", or a decimal number, whole; false otherwise.
bool parse_level(const std::string& text, int* out) {
    const char* s = text.c_str();
    // The sign is taken off here because strtoul would accept a minus and wrap the value. A second
    // sign is refused below for the same reason: "--1" would otherwise reach strtoul as "-1".
    bool negative = *s == '-';
    if (negative) {
        ++s;
    }
    if (*s == '\0' || *s == '-' || *s == '+' || *s == ' ') {
        return false;
    }
    char* end = nullptr;
    // strtoul never clears errno, so an ERANGE left by an earlier call would refuse a good number.
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    // The magnitude may reach 0x80000000 only after a minus: "-0x80000000" becomes 0u -
    // 0x80000000, the smallest int, without signed overflow. "0x" fails because strtoul reads just
    // the "0" and stops at the "x".
    if (*end != '\0' || errno == ERANGE || v > (negative ? 0x80000000ul : 0x7ffffffful)) {
        return false;
    }
    *out = negative ? static_cast<int>(0u - static_cast<unsigned>(v)) : static_cast<int>(v);
    return true;
}

// A key created at 1000 with a lifetime of 3600 gets the expiry "4600"; without a lifetime the
// expiry is "0", for a key that does not expire.
void key_attrs(const KskKeys& k, int lifetime, std::vector<KskAdminAttr>* list) {
    list->push_back({"KeyId", {std::to_string(k.current.id)}});
    list->push_back({"KeyCreationTime", {std::to_string(k.createdAt)}});
    list->push_back({"KeyExpiryTime", {std::to_string(lifetime > 0 ? k.createdAt + lifetime : 0)}});
}

// The one value of the attribute, or null when it is missing or has several.
const std::string* single(const KskAdminRequest& r, std::string_view name) {
    const auto* v = r.values(name);
    return v != nullptr && v->size() == 1 ? &(*v)[0] : nullptr;
}

// The item name that stands for a session's owner (the user-name item the concurrent-session
// count reads) in a filter.
constexpr const char* kOwnerKeyClass = "com.kelvani.vr.ksv.concurrent-session-key-class";
constexpr const char* kOwnerKeyInstance = "ksv";

// Which sessions an administration request names: those of the realm whose top level holds
// an item of the class and instance with one of the values (glob patterns for a listing,
// exact texts otherwise), or, for the owner key, whose owner has one of them; narrowed to the
// named identifiers when some are given.
struct Filter {
    std::string dataClass;
    std::string instance;
    std::vector<std::string> values;
    std::vector<std::string> names;
    bool patterns = false;

    bool matches(const KskStoredSession& s) const {
        if (!names.empty() && std::find(names.begin(), names.end(), s.id) == names.end()) {
            return false;
        }
        // fnmatch without flags lets a star match any run of characters, slashes included, so a
        // listing by "a*" finds "alice". Without patterns the star is an ordinary character, and
        // "a*" matches only a value spelled that way.
        auto match = [&](const std::string& value) {
            for (const std::string& v : values) {
                if (patterns ? fnmatch(v.c_str(), value.c_str(), 0) == 0 : v == value) {
                    return true;
                }
            }
            return false;
        };
        // Members write the owner as the user-name item, which the key names.
        if (dataClass == kOwnerKeyClass && instance == kOwnerKeyInstance &&
            !s.session.user.empty() && match(s.session.user)) {
            return true;
        }
        // Reached for the owner key too when the owner did not match, so an item of that very
        // class and instance also counts. A session without an owner can match only here, even for
        // the pattern "*".
        for (const KskItem& item : s.session.data) {
            if (item.dataClass == dataClass && item.instance == instance && match(item.value)) {
                return true;
            }
        }
        return false;
    }
};

// The filter of the request; false when one of its parts is missing. A realm this daemon
// does not serve has no sessions (*none).
bool read_filter(const KskAdminRequest& r, const std::string& realm, bool patterns, Filter* f,
                 bool* none) {
    // A missing part refuses the request, so that a gap in the filter never widens what it
    // selects. An attribute with only nil values arrives with an empty list, which values->empty()
    // catches.
    const std::string* name = single(r, "SessionRealm");
    const std::string* dataClass = single(r, "SessionDataClass");
    const std::string* instance = single(r, "SessionDataInstance");
    const auto* values = r.values("SessionDataValue");
    if (name == nullptr || dataClass == nullptr || instance == nullptr || values == nullptr ||
        values->empty()) {
        return false;
    }
    f->dataClass = *dataClass;
    f->instance = *instance;
    f->values = *values;
    if (const auto* names = r.values("SessionName")) {
        f->names = *names;
    }
    f->patterns = patterns;
    *none = *name != realm;
    return true;
}

// The session's index item as its clients write it, else its identifier.
std::string session_index(const KskStoredSession& s) {
    for (const KskItem& item : s.session.data) {
        if (item.dataClass == "com.kelvani.vr.ksv.session-index" && item.instance == "ksv") {
            return item.value;
        }
    }
    return s.id;
}

std::string answer_envelope(const KskAdminRequest& r, uint32_t code, const Lists& lists) {
    VRWSOAPWriter w;
    auto write_list = [&w](const char* element, const std::vector<KskAdminAttr>& list) {
        w.begin(element);
        for (const KskAdminAttr& a : list) {
            w.begin("attributes");
            w.text("name", a.name.c_str());
            for (const std::string& v : a.values) {
                w.text("values", v.c_str());
            }
            w.end("attributes");
        }
        w.end(element);
    };
    if (r.op == "getVersion") {
        write_list("getVersionReturn", lists.empty() ? std::vector<KskAdminAttr>{} : lists[0]);
    } else {
        w.begin("executeReturn");
        for (const auto& list : lists) {
            write_list("outAttrs", list);
        }
        w.integer("result", static_cast<int>(code));
        w.end("executeReturn");
    }
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope xmlns:soapenv=\""
        "http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsi=\""
        "http://www.w3.org/2001/XMLSchema-instance\" xmlns:ns1=\"";
    out += KSK_ADMIN_NAMESPACE;
    // r.op goes into the tags unescaped; this relies on the reader admitting just "execute" and
    // "getVersion".
    out += "\"><soapenv:Body><ns1:" + r.op + "Response>" + w.xml() + "</ns1:" + r.op +
           "Response></soapenv:Body></soapenv:Envelope>";
    return out;
}

}  // namespace

// Null means that the attribute is absent, while one sent without usable values gives an empty
// list. The pointer leads into attrs, so it must not outlive the request.
const std::vector<std::string>* KskAdminRequest::values(std::string_view name) const {
    for (const KskAdminAttr& a : attrs) {
        if (a.name == name) {
            return &a.values;
        }
    }
    return nullptr;
}

bool ksk_admin_read_request(std::string_view body, const KskLimits& lim, KskAdminRequest* out,
                            std::string* why) {
    if (body.size() > lim.maxEnvelope) {
        *why = "the request is too large";
        return false;
    }
    // The deepest path read here is Envelope, Body, operation, inAttrs, attributes, values: six of
    // the eight levels allowed. With maxItems 8 the document may have 8 * 4 + 64 = 96 elements.
    VRWSOAPXmlLimits xl;
    xl.maxBytes = lim.maxEnvelope;
    xl.maxDepth = 8;
    xl.maxElements = lim.maxItems * 4 + 64;
    std::string error;
    std::unique_ptr<VRWSOAPNode> doc = vrwsoap_parse_xml(body, &error, xl);
    if (doc == nullptr) {
        *why = "bad request: " + error;
        return false;
    }
    const VRWSOAPNode* op = vrwsoap_body_element(doc.get());
    if (op == nullptr || op->ns != KSK_ADMIN_NAMESPACE ||
        (op->name != "execute" && op->name != "getVersion")) {
        *why = "bad request: no operation of the administration service";
        return false;
    }
    // Filled as a local and moved to *out at the end, so a refused request leaves the caller's
    // object as it was.
    KskAdminRequest r;
    r.op = op->name;
    if (r.op == "execute") {
        const VRWSOAPNode* request = op->child(KSK_ADMIN_NAMESPACE, "request");
        if (request == nullptr || request->nil() || request->text.size() > lim.maxName) {
            *why = "bad request: no operation name";
            return false;
        }
        r.request = request->text;
    }
    const VRWSOAPNode* in = op->child(KSK_ADMIN_NAMESPACE, "inAttrs");
    static const VRWSOAPNode empty;
    // Counts values over the whole request, not per attribute, and nil ones too although they are
    // not stored. With maxItems 8 the ninth value is refused wherever it stands.
    size_t items = 0;
    for (const auto& a : (in != nullptr ? in : &empty)->children) {
        if (a->ns != KSK_ADMIN_NAMESPACE || a->name != "attributes" || a->nil()) {
            continue;
        }
        KskAdminAttr attr;
        const VRWSOAPNode* name = a->child("name");
        if (name == nullptr || name->nil() || name->text.size() > lim.maxName) {
            *why = "bad request: an attribute without a name";
            return false;
        }
        attr.name = name->text;
        for (const auto& v : a->children) {
            if (v->name != "values") {
                continue;
            }
            if (++items > lim.maxItems || v->text.size() > lim.maxName) {
                *why = "bad request: too many or too long values";
                return false;
            }
            if (!v->nil()) {
                attr.values.push_back(v->text);
            }
        }
        r.attrs.push_back(std::move(attr));
    }
    *out = std::move(r);
    return true;
}

// A password decides whenever one is sent, even for a certified client, so the certificate does
// not excuse a wrong one. UserName and, if present, Password must have exactly one value each.
bool KskAdminService::administrator(const KskAdminRequest& r, bool certifiedClient) {
    const auto* user = r.values("UserName");
    const auto* password = r.values("Password");
    if (user == nullptr || user->size() != 1 || (password != nullptr && password->size() != 1) ||
        (password == nullptr && !certifiedClient)) {
        return false;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return false;
    }
    // Filled on either path below and then read by the group test. Where no password is sent, an
    // account_expires of 0 sets no end, and one equal to the current time counts as expired.
    ksreg::User account;
    if (password != nullptr) {
        ksreg::Login login = reg->password_login((*user)[0], (*password)[0]);
        if (login.status != 0) {
            return false;
        }
        account = std::move(login.user);
    } else {
        // A certified host names an administrator it has authenticated; the account must
        // still be usable.
        if (reg->find_user((*user)[0], &account) != 0 || !account.enabled || account.locked ||
            (account.account_expires != 0 && account.account_expires <= std::time(nullptr))) {
            return false;
        }
    }
    // Letter case does not count in group names: "KSV-Admin" satisfies a configured "ksv-admin".
    for (const std::string& g : account.groups) {
        if (strcasecmp(g.c_str(), config_.group.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// getServerVersion is answered ahead of the administrator check because it is open to everyone; an
// operation that needs an administrator has to be placed after it. An unknown name therefore gives
// notAuthorized to a caller without rights and badParameter to an administrator.
uint32_t KskAdminService::run(const KskAdminRequest& r, bool certifiedClient, Lists* out) {
    const std::string& op = r.request;
    if (op == "getServerVersion") {
        out->push_back({{"Version", {kInterfaceVersion}}});
        return ksk_result::ok;
    }
    if (!administrator(r, certifiedClient)) {
        return ksk_result::notAuthorized;
    }
    if (op == "getTraceLevel") {
        out->push_back({{"Level", {std::to_string(traceLevel_.load())}}});
        return ksk_result::ok;
    }
    if (op == "setTraceLevel") {
        const auto* v = r.values("Level");
        int level = 0;
        // parse_level takes the full range of int, so the bounds are tested here: "0xa" is 10 and
        // "-0x1" is -1, and both are refused.
        if (v == nullptr || v->size() != 1 || !parse_level((*v)[0], &level) || level < 0 ||
            level > 9) {
            return ksk_result::badParameter;
        }
        traceLevel_ = level;
        return ksk_result::ok;
    }
    // Both operations answer with the current key and share the first read. getClusterInfo adds a
    // second list with the realm and, when some are configured, one ReplicaSet attribute holding
    // all the sets.
    if (op == "generateNewKey" || op == "getClusterInfo") {
        KskKeys k;
        must(store_.keys(&k));
        if (op == "generateNewKey") {
            KskStoreStatus s = store_.rollKey(k.current.id, &k);
            must(s);
            if (s != KskStoreStatus::ok) {
                must(store_.keys(&k));  // another daemon rolled it: its key is the new one
            }
        }
        out->emplace_back();
        key_attrs(k, config_.keyLifetime, &out->back());
        if (op == "getClusterInfo") {
            KskAdminAttr realm{"SessionRealm", {config_.realm}};
            std::vector<KskAdminAttr> list{realm};
            if (!config_.replicaSets.empty()) {
                list.push_back(
                    {"ReplicaSet", {config_.replicaSets.begin(), config_.replicaSets.end()}});
            }
            out->push_back(std::move(list));
        }
        return ksk_result::ok;
    }
    if (op == "getReplicaSetInfo") {
        const std::string* set = single(r, "ReplicaSet");
        if (set == nullptr) {
            return ksk_result::badParameter;
        }
        std::vector<KskMember> members;
        must(store_.members(*set, &members));
        for (const KskMember& m : members) {
            out->push_back({{"Replica", {m.replica}}, {"Joined", {std::to_string(m.joinedAt)}}});
        }
        return ksk_result::ok;
    }
    if (op == "listSessions" || op == "terminateSessions" || op == "refreshSessions") {
        const bool listing = op == "listSessions";
        Filter f;
        bool none = false;
        int maximum = -1;
        if (!read_filter(r, config_.realm, listing, &f, &none)) {
            return ksk_result::badParameter;
        }
        // A listing must have MaxResults: "-1" or "-0x1" asks for all rows, "0" for the counts
        // alone.
        if (listing) {
            const std::string* max = single(r, "MaxResults");
            if (max == nullptr || !parse_level(*max, &maximum)) {
                return ksk_result::badParameter;
            }
        }
        std::vector<KskStoredSession> all, matched;
        // For a realm that is not served the store is not asked, and the answer is ok with nothing
        // matched.
        if (!none) {
            must(store_.listSessions(&all));
        }
        for (KskStoredSession& s : all) {
            if (f.matches(s)) {
                matched.push_back(std::move(s));
            }
        }
        if (listing) {
            // Replica set and identifier order sessions created at the same time, so that a cut by
            // MaxResults does not depend on the order the store lists them in.
            std::sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) {
                return std::tie(a.createdAt, a.replicaSet, a.id) <
                       std::tie(b.createdAt, b.replicaSet, b.id);
            });
            // A negative maximum asks for all of them.
            const size_t returned = maximum < 0
                                        ? matched.size()
                                        : std::min(matched.size(), static_cast<size_t>(maximum));
            // This list comes before the rows. Five matches with a maximum of 2 give NumResults 5,
            // ReturnedResults 2 and two rows.
            out->push_back({{"NumResults", {std::to_string(matched.size())}},
                            {"ReturnedResults", {std::to_string(returned)}}});
            for (size_t i = 0; i < returned; ++i) {
                const KskStoredSession& s = matched[i];
                out->push_back({{"SessionIndex", {session_index(s)}},
                                {"SessionName", {s.session.user}},
                                {"SessionCreation", {std::to_string(s.createdAt)}}});
            }
            return ksk_result::ok;
        }
        // Ending a session tells every member of its replica set; refreshing one hands them
        // its current state again, so that they take it anew.
        for (const KskStoredSession& s : matched) {
            KskEvent e;
            e.replicaSet = s.replicaSet;
            e.sessionID = s.id;
            if (op == "terminateSessions") {
                // The event goes out only after the erase succeeded, so of two requests that end
                // the same session, just the one that removed it tells the members.
                KskStoreStatus gone = store_.eraseSession(s.replicaSet, s.id, nullptr);
                must(gone);
                if (gone != KskStoreStatus::ok) {
                    continue;  // ended meanwhile: its members have been told
                }
                e.kind = KskEvent::terminate;
            } else {
                e.kind = KskEvent::update;
                e.version = s.session.version;
                e.depth = s.session.depth;
                e.data = s.session.data;
            }
            must(store_.publish("", e));
        }
        return ksk_result::ok;
    }
    return ksk_result::badParameter;
}

// Only a request that cannot be read becomes a fault with status 500. A refusal by run is an
// ordinary answer with the code in its result element, so a client has to look at both.
KskAnswer KskAdminService::handle(std::string_view body, bool certifiedClient) {
    KskAnswer a;
    KskAdminRequest r;
    std::string why;
    if (!ksk_admin_read_request(body, config_.limits, &r, &why)) {
        a.status = 500;
        a.fault = true;
        a.body = ksk_fault_envelope(why);
        return a;
    }
    Lists lists;
    uint32_t code = ksk_result::ok;
    if (r.op == "getVersion") {
        lists.push_back({{"Version", {kInterfaceVersion}}});
    } else {
        try {
            code = run(r, certifiedClient, &lists);
        } catch (const StoreDown&) {
            code = ksk_result::serverError;
            lists.clear();
        }
        // A failed operation answers its code alone, without lists gathered before it failed.
        if (code != ksk_result::ok) {
            lists.clear();
        }
    }
    a.body = answer_envelope(r, code, lists);
    return a;
}
