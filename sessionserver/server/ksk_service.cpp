#include "sessionserver/server/ksk_service.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "webruntime/soap/vrwsoap_stub.h"
#include "webruntime/soap/vrwsoap_xml.h"

namespace {

constexpr const char* kNamespace = "urn:kelvani:vr:dsess";
// The items that name a session's user for the concurrent-session count.
constexpr const char* kUserClass = "com.kelvani.vr.qz.user-name";
constexpr const char* kUserInstance = "ksv";

// A request the service refuses: answered with a fault.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The store could not be reached: answered with the server-error result.
struct StoreDown {};

// Parameters of each operation in wire order; "data" repeats.
const std::map<std::string, std::vector<std::string>, std::less<>>& operations() {
    static const auto* ops = new std::map<std::string, std::vector<std::string>, std::less<>>{
        {"registerAuthFailure", {"replica", "replicaSet", "userID", "reason"}},
        {"terminateSession", {"replica", "replicaSet", "sessionID", "level", "version", "reason"}},
        {"createSession", {"replica", "replicaSet", "sessionID", "sessionLimit", "data"}},
        {"getUpdates", {"replica", "instance", "replicaSet", "responseBy"}},
        {"joinReplicaSet", {"replica", "instance", "capabilities", "replicaSet"}},
        {"replicaShutdown", {"replica"}},
        {"idleTimeout", {"replica", "replicaSet", "sessionID"}},
        {"getSession", {"replica", "replicaSet", "sessionID", "ssoType", "ssoSource"}},
        {"changeSession",
         {"replica", "replicaSet", "sessionID", "version", "push", "sessionLimit", "data"}},
        {"ping", {"something"}},
        {"getRealmName", {"replica", "replicaSet"}},
    };
    return *ops;
}

struct Request {
    std::string op;
    std::map<std::string, std::string, std::less<>> args;  // nil parameters are absent
    std::vector<KskItem> data;
    std::vector<int> policies;
    // The SOAP header's: the member instance that sends the call and the take the call is
    // (both optional: a member of an older release names neither; see KskHolder).
    std::string instance;
    uint64_t take = 0;

    const std::string& text(std::string_view name) const {
        static const std::string empty;
        auto it = args.find(name);
        return it == args.end() ? empty : it->second;
    }
    int integer(std::string_view name) const {
        auto it = args.find(name);
        int v = 0;
        if (it != args.end() && !vrwsoap_read::parse_int(it->second, &v)) {
            throw Refused(std::string(name) + " is not a number");
        }
        return v;
    }
    bool boolean(std::string_view name) const {
        const std::string& t = text(name);
        return t == "true" || t == "1";
    }
};

void check_length(const std::string& s, size_t max, std::string_view what) {
    if (s.size() > max) {
        throw Refused(std::string(what) + " is too long");
    }
}

Request read_request(std::string_view body, std::string_view action, const KskLimits& lim) {
    if (body.size() > lim.maxEnvelope) {
        throw Refused("the request is too large");
    }
    std::string error;
    VRWSOAPXmlLimits xl;
    xl.maxBytes = lim.maxEnvelope;
    xl.maxDepth = 8;
    xl.maxElements = lim.maxItems * 6 + 64;
    std::unique_ptr<VRWSOAPNode> doc = vrwsoap_parse_xml(body, &error, xl);
    if (doc == nullptr) {
        throw Refused("bad request: " + error);
    }
    const VRWSOAPNode* op = vrwsoap_body_element(doc.get());
    if (op == nullptr || op->ns != kNamespace) {
        throw Refused("bad request: no operation of the session service");
    }
    auto it = operations().find(op->name);
    if (it == operations().end()) {
        throw Refused("bad request: unknown operation " + op->name);
    }
    if (action != op->name) {
        throw Refused("SOAPAction does not name " + op->name);
    }
    Request r;
    r.op = op->name;
    // Header entries of the service that this server does not know are passed over, so that
    // members may add entries that only later servers read.
    const VRWSOAPNode* header = doc->child(VRWSOAP_ENV_NS, "Header");
    for (size_t i = 0; header != nullptr && i < header->children.size(); ++i) {
        const VRWSOAPNode& h = *header->children[i];
        if (h.ns != kNamespace) {
            continue;
        }
        check_length(h.text, lim.maxName, h.name);
        if (h.name == "instance") {
            r.instance = h.text;
        } else if (h.name == "take") {
            auto [end, ec] = std::from_chars(h.text.data(), h.text.data() + h.text.size(), r.take);
            if (ec != std::errc() || end != h.text.data() + h.text.size()) {
                throw Refused("bad request: take is not a number");
            }
        }
    }
    const std::vector<std::string>& order = it->second;
    size_t pos = 0;
    for (const auto& c : op->children) {
        while (pos < order.size() && order[pos] != c->name) {
            ++pos;
        }
        if (pos == order.size() || c->ns != kNamespace) {
            throw Refused("bad request: element " + c->name + " out of place in " + r.op);
        }
        if (c->name == "data") {
            if (c->nil()) {
                continue;
            }
            if (r.data.size() == lim.maxItems) {
                throw Refused("bad request: too many data items");
            }
            KskItem item;
            for (const auto& f : c->children) {
                if (f->ns != kNamespace) {
                    throw Refused("bad request: data field outside the service");
                }
                if (f->name == "value") {
                    item.value = f->text;
                    check_length(item.value, lim.maxValue, "a value");
                } else if (f->name == "dataClass") {
                    item.dataClass = f->text;
                    check_length(item.dataClass, lim.maxName, "a data class");
                } else if (f->name == "instance") {
                    item.instance = f->text;
                    check_length(item.instance, lim.maxName, "an instance");
                } else if (f->name == "changePolicy") {
                    int p = 0;
                    if (!vrwsoap_read::parse_int(f->text, &p)) {
                        throw Refused("bad request: changePolicy is not a number");
                    }
                    r.policies.push_back(p);
                } else {
                    throw Refused("bad request: unknown data field " + f->name);
                }
            }
            r.data.push_back(std::move(item));
            continue;
        }
        if (!c->children.empty()) {
            throw Refused("bad request: " + c->name + " has elements");
        }
        if (r.args.count(c->name) != 0) {
            throw Refused("bad request: " + c->name + " repeated");
        }
        if (!c->nil()) {
            check_length(c->text, lim.maxName, c->name);
            r.args[c->name] = c->text;
        }
        ++pos;
    }
    return r;
}

std::string envelope(const std::string& op, const VRWSOAPWriter& inner) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope xmlns:soapenv=\""
        "http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsi=\""
        "http://www.w3.org/2001/XMLSchema-instance\" xmlns:ns1=\"urn:kelvani:vr:dsess\">"
        "<soapenv:Body><ns1:";
    out += op + "Response><ns1:" + op + "Return>";
    out += inner.xml();
    out += "</ns1:" + op + "Return></ns1:" + op + "Response></soapenv:Body></soapenv:Envelope>";
    return out;
}

std::string envelope_int(const std::string& op, uint32_t code) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope xmlns:soapenv=\""
        "http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"urn:kelvani:vr:dsess\">"
        "<soapenv:Body><ns1:";
    out += op + "Response><ns1:" + op + "Return>" + std::to_string(static_cast<int>(code));
    out += "</ns1:" + op + "Return></ns1:" + op + "Response></soapenv:Body></soapenv:Envelope>";
    return out;
}

void result(VRWSOAPWriter& w, uint32_t code) {
    w.integer("result", static_cast<int>(code));
}

void update_response(VRWSOAPWriter& w, uint32_t code, int version = 0, int depth = 0) {
    result(w, code);
    w.integer("version", version);
    w.integer("stackDepth", depth);
    w.boolean("clearOnReadDataPresent", false);
}

void write_items(VRWSOAPWriter& w, const std::vector<KskItem>& data) {
    for (const KskItem& i : data) {
        w.begin("data");
        w.text("value", i.value.c_str());
        w.text("dataClass", i.dataClass.c_str());
        w.text("instance", i.instance.c_str());
        w.end("data");
    }
}

void must(KskStoreStatus s) {
    if (s == KskStoreStatus::unavailable) {
        throw StoreDown();
    }
}

std::string user_of(const std::vector<KskItem>& data) {
    for (const KskItem& i : data) {
        if (i.dataClass == kUserClass && i.instance == kUserInstance) {
            return i.value;
        }
    }
    return "";
}

// Items of the change replace those of the same class and instance, the rest stay.
std::vector<KskItem> merged(std::vector<KskItem> base, const std::vector<KskItem>& change) {
    for (const KskItem& c : change) {
        std::erase_if(base, [&](const KskItem& b) {
            return b.dataClass == c.dataClass && b.instance == c.instance;
        });
        base.push_back(c);
    }
    return base;
}

class Operation {
  public:
    Operation(KskStore& store, const KskServiceConfig& config, const Request& r,
              const std::atomic<bool>& stopping)
        : store_(store), config_(config), r_(r), stopping_(stopping) {}

    std::string run() {
        const std::string& op = r_.op;
        if (op == "ping" || op == "registerAuthFailure") {
            return envelope_int(op, ksk_result::ok);
        }
        if (op == "replicaShutdown") {
            must(store_.removeReplica(r_.text("replica"), r_.instance));
            return envelope_int(op, ksk_result::ok);
        }
        if (op == "idleTimeout") {
            return envelope_int(op, idleTimeout());
        }
        VRWSOAPWriter w;
        if (op == "joinReplicaSet") {
            join(w);
        } else if (op == "getUpdates") {
            getUpdates(w);
        } else if (op == "getRealmName") {
            result(w, ksk_result::ok);
            w.text("realm", config_.realm.c_str());
        } else if (op == "createSession") {
            create(w);
        } else if (op == "changeSession") {
            change(w);
        } else if (op == "getSession") {
            get(w);
        } else {
            terminate(w);
        }
        return envelope(op, w);
    }

  private:
    const std::string& set() const { return r_.text("replicaSet"); }
    const std::string& id() const { return r_.text("sessionID"); }
    // The caller, as the holder of the copy a creation, get or change gives it: the member
    // instance the header names, else the replica.
    KskHolder holder() const { return KskHolder(r_.text("replica"), r_.instance, r_.take); }
    // The member instance that a change of the caller need not be queued for: the instance the
    // header names, else the replica's instance in the set. A member of an older release names
    // only its replica, and instances may share a replica name (every instance of a layout has
    // the same server name): then none of them is left out, and the sender finds its own
    // version in place. *joined tells whether the caller joined the set.
    std::string sender(bool* joined = nullptr) {
        std::vector<std::string> instances;
        must(store_.instancesOf(r_.text("replica"), set(), &instances));
        if (!r_.instance.empty()) {
            bool in = std::find(instances.begin(), instances.end(), r_.instance) != instances.end();
            if (joined != nullptr) {
                *joined = in;
            }
            return in ? r_.instance : "";
        }
        if (joined != nullptr) {
            *joined = !instances.empty();
        }
        return instances.size() == 1 ? instances.front() : "";
    }

    void join(VRWSOAPWriter& w) {
        if (r_.text("instance").empty() || r_.text("replica").empty()) {
            result(w, ksk_result::badParameter);
            return;
        }
        if (!config_.replicaSets.empty() && config_.replicaSets.count(set()) == 0) {
            result(w, ksk_result::noSuchReplicaSet);
            return;
        }
        bool already = false;
        // A member that names its instance in the header names it in its session calls too.
        const bool named = r_.instance == r_.text("instance");
        must(store_.addMember(r_.text("instance"), r_.text("replica"), set(), &already, named));
        if (!already && config_.sharedReplicaName) {
            // Instances that name themselves keep their copies apart under one replica name;
            // one that does not cannot be told from the others.
            std::vector<std::string> instances;
            std::vector<bool> alike;
            must(store_.instancesOf(r_.text("replica"), set(), &instances, &alike));
            for (size_t i = 0; i < instances.size(); ++i) {
                if (instances[i] != r_.text("instance") && (!named || !alike[i])) {
                    config_.sharedReplicaName(set(), r_.text("replica"), r_.text("instance"),
                                              instances[i]);
                    break;
                }
            }
        }
        KskKeys k;
        must(store_.keys(&k));
        result(w, already ? ksk_result::alreadyRegistered : ksk_result::ok);
        w.text("currentKey", k.current.value.c_str());
        if (k.old) {
            w.text("oldKey", k.old->value.c_str());
        }
        w.integer("currentKeyID", k.current.id);
        if (k.old) {
            w.integer("oldKeyID", k.old->id);
        }
        int64_t age = std::time(nullptr) - k.createdAt;
        w.integer("currentKeyAge", static_cast<int>(age < 0 ? 0 : age));
    }

    void getUpdates(VRWSOAPWriter& w) {
        const std::string& inst = r_.text("instance");
        int wait = r_.integer("responseBy");
        wait = wait < 0                              ? 0
               : wait > config_.limits.maxResponseBy ? config_.limits.maxResponseBy
                                                     : wait;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
        if (stopping_) {
            deadline = std::chrono::steady_clock::now();
        }
        std::vector<KskEvent> events;
        KskStoreStatus s = store_.takeEvents(inst, deadline, &events);
        must(s);
        if (s == KskStoreStatus::missing) {
            result(w, ksk_result::notRegistered);
            return;
        }
        result(w, ksk_result::ok);
        const KskEvent* key = nullptr;
        for (const KskEvent& e : events) {
            if (e.kind == KskEvent::key) {
                key = &e;
            }
        }
        if (key != nullptr) {
            w.text("newKey", key->newKey.value.c_str());
            w.integer("newKeyID", key->newKey.id);
        }
        for (const KskEvent& e : events) {
            if (e.kind != KskEvent::update) {
                continue;
            }
            w.begin("updates");
            w.begin("key");
            w.text("replicaSet", e.replicaSet.c_str());
            w.text("sessionID", e.sessionID.c_str());
            w.end("key");
            w.integer("version", e.version);
            w.integer("stackDepth", e.depth);
            w.boolean("fullReplace", true);
            write_items(w, e.data);
            w.end("updates");
        }
        for (const KskEvent& e : events) {
            if (e.kind == KskEvent::terminate) {
                w.begin("terminations");
                w.text("replicaSet", e.replicaSet.c_str());
                w.text("sessionID", e.sessionID.c_str());
                w.end("terminations");
            }
        }
    }

    // Queues an event of a change that is done, as its answer says: a store that cannot queue
    // it now queues it itself once it answers again.
    void tell(const std::string& except, const KskEvent& e) { store_.publish(except, e); }

    // Tells every member of the sessions a log-in with the limit -1 ended (the store removed
    // them in the step that wrote the new one).
    void publishDisplaced(const std::vector<std::string>& ids) {
        for (const std::string& other : ids) {
            KskEvent e;
            e.kind = KskEvent::terminate;
            e.replicaSet = set();
            e.sessionID = other;
            tell("", e);
        }
    }

    void publishUpdate(const std::string& except, const KskSession& s) {
        KskEvent e;
        e.kind = KskEvent::update;
        e.replicaSet = set();
        e.sessionID = id();
        e.version = s.version;
        e.depth = s.depth;
        e.data = s.data;
        tell(except, e);
    }

    KskEvent endOfSession() const {
        KskEvent e;
        e.kind = KskEvent::terminate;
        e.replicaSet = set();
        e.sessionID = id();
        return e;
    }
    // A member asked for or changed a session that the store does not hold (ended, or lost
    // with the store's data): the copies other members may hold end too, so that none goes on
    // serving a session that no contact with the server can change or end (a logout at an
    // instance that does not hold it reaches them so).
    void endCopies() { tell(sender(), endOfSession()); }

    void create(VRWSOAPWriter& w) {
        bool joined = false;
        const std::string inst = sender(&joined);
        if (!joined) {
            update_response(w, ksk_result::notJoined);
            return;
        }
        if (id().empty()) {
            update_response(w, ksk_result::badParameter);
            return;
        }
        KskSession s;
        s.data = r_.data;
        s.user = user_of(s.data);
        KskSession existing;
        KskStoreStatus found = store_.getSession(set(), id(), "", &existing);
        must(found);
        if (found == KskStoreStatus::ok) {
            update_response(w, ksk_result::idInUse);
            return;
        }
        const int limit = r_.integer("sessionLimit");
        std::vector<std::string> displaced;
        KskStoreStatus c = store_.createSession(set(), id(), s, holder(), limit, &displaced);
        must(c);
        if (c == KskStoreStatus::exists || c == KskStoreStatus::limited) {
            update_response(w, c == KskStoreStatus::exists ? ksk_result::idInUse
                                                           : ksk_result::sessionLimit);
            return;
        }
        publishDisplaced(displaced);
        publishUpdate(inst, s);
        update_response(w, ksk_result::ok, s.version, s.depth);
    }

    void change(VRWSOAPWriter& w) {
        KskSession s;
        KskStoreStatus g = store_.getSession(set(), id(), "", &s);
        must(g);
        if (g == KskStoreStatus::missing) {
            endCopies();
            update_response(w, ksk_result::notFound);
            return;
        }
        if (r_.integer("version") != s.version) {
            update_response(w, ksk_result::outOfDate);
            return;
        }
        const int was = s.version;
        KskSession next = s;
        if (r_.boolean("push") && s.depth == 1) {
            next.base = s.data;
            next.depth = 2;
            next.data.clear();
        }
        next.data = merged(next.data, r_.data);
        next.user = user_of(next.depth == 2 ? merged(next.base, next.data) : next.data);
        // The limit binds when the change gives the session its user (a log-in); later changes
        // of the user's session are not refused because the user holds other sessions.
        const int limit = next.user != s.user ? r_.integer("sessionLimit") : 0;
        next.version = was + 1;
        std::vector<std::string> displaced;
        KskStoreStatus c =
            store_.replaceSession(set(), id(), was, next, holder(), limit, &displaced);
        must(c);
        if (c == KskStoreStatus::missing) {
            endCopies();
        }
        if (c != KskStoreStatus::ok) {
            // Over the limit, or another change or a termination came first.
            update_response(w, c == KskStoreStatus::limited   ? ksk_result::sessionLimit
                               : c == KskStoreStatus::missing ? ksk_result::notFound
                                                              : ksk_result::outOfDate);
            return;
        }
        publishDisplaced(displaced);
        publishUpdate(sender(), next);
        update_response(w, ksk_result::ok, next.version, next.depth);
    }

    void get(VRWSOAPWriter& w) {
        KskSession s;
        KskStoreStatus g = store_.getSession(set(), id(), holder(), &s);
        must(g);
        if (g == KskStoreStatus::missing) {
            endCopies();
            result(w, ksk_result::notFound);
            return;
        }
        result(w, ksk_result::ok);
        w.integer("version", s.version);
        write_items(w, s.data);
        w.integer("stackDepth", s.depth);
    }

    void terminate(VRWSOAPWriter& w) {
        if (r_.integer("level") == -1) {
            // Pops a pushed level, keeping the session.
            KskSession s;
            KskStoreStatus g = store_.getSession(set(), id(), "", &s);
            must(g);
            if (g == KskStoreStatus::ok && s.depth == 2) {
                KskSession next = s;
                next.data = s.base;
                next.base.clear();
                next.depth = 1;
                next.version = s.version + 1;
                next.user = user_of(next.data);
                KskStoreStatus c =
                    store_.replaceSession(set(), id(), s.version, next, holder(), 0, nullptr);
                must(c);
                if (c == KskStoreStatus::ok) {
                    publishUpdate(sender(), next);
                    update_response(w, ksk_result::ok, next.version, 1);
                    return;
                }
                if (c != KskStoreStatus::missing) {
                    update_response(w, ksk_result::outOfDate);
                    return;
                }
                // Gone meanwhile: ended as below.
            }
        }
        // An end is told to every member also when the store no longer holds the session
        // (ended at an answer that was lost, or lost with the store's data): ends are
        // idempotent, and a member's copy must not outlive it. A logout is done, and answered
        // so, only once every member has been told.
        KskSession old;
        KskStoreStatus e = store_.eraseSession(set(), id(), &old);
        must(e);
        must(store_.publish(sender(), endOfSession()));
        if (e == KskStoreStatus::missing) {
            update_response(w, ksk_result::notFound);
            return;
        }
        update_response(w, ksk_result::ok, old.version + 1, 0);
    }

    // The member dropped its copy of the session from its cache (idle there, or displaced from
    // a full cache). The session ends, and every member hears of it, only once no member holds
    // a copy; until then the others go on serving it. A report the member made before a later
    // take of the session takes nothing. The answer is ok in every case (the report is taken),
    // notFound when there is no such session.
    uint32_t idleTimeout() {
        bool ended = false;
        KskStoreStatus e = store_.releaseCopy(set(), id(), holder(), &ended);
        must(e);
        if (e == KskStoreStatus::missing) {
            return ksk_result::notFound;
        }
        if (ended) {
            tell(sender(), endOfSession());
        }
        return ksk_result::ok;
    }

    KskStore& store_;
    const KskServiceConfig& config_;
    const Request& r_;
    const std::atomic<bool>& stopping_;
};

}  // namespace

std::string ksk_fault_envelope(std::string_view reason, std::string_view code) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope xmlns:soapenv=\""
        "http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><soapenv:Fault>"
        "<faultcode>";
    out += code;
    out += "</faultcode><faultstring>";
    vrwsoap_xml_escape(out, reason);
    out += "</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>";
    return out;
}

KskAnswer KskService::handle(std::string_view body, std::string_view soapAction) {
    KskAnswer a;
    try {
        Request r = read_request(body, soapAction, config_.limits);
        Operation op(store_, config_, r, stopping_);
        a.body = op.run();
    } catch (const Refused& e) {
        a.status = 500;
        a.fault = true;
        a.body = ksk_fault_envelope(e.what());
    } catch (const StoreDown&) {
        // The store's failure: a server-side fault, nothing invented.
        a.status = 500;
        a.body = ksk_fault_envelope("the session store is not available", "soapenv:Server");
    } catch (const std::exception&) {
        // Out of memory and the like: this request fails, the daemon goes on.
        a.status = 500;
        a.fault = true;
        a.body = ksk_fault_envelope("the server could not complete the request", "soapenv:Server");
    }
    return a;
}

void KskService::stop() {
    stopping_ = true;
    store_.wake();
}
