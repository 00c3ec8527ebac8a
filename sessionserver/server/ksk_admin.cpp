#include "sessionserver/server/ksk_admin.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ksira/registry.h"
#include "webruntime/soap/vrwsoap_stub.h"
#include "webruntime/soap/vrwsoap_xml.h"

namespace {

constexpr const char* kInterfaceVersion = "6.0.0.0";

using Lists = std::vector<std::vector<KskAdminAttr>>;

struct StoreDown {};

void must(KskStoreStatus s) {
    if (s == KskStoreStatus::unavailable) {
        throw StoreDown{};
    }
}

// "0x1f", "-0x1f", or a decimal number, whole; false otherwise.
bool parse_level(const std::string& text, int* out) {
    const char* s = text.c_str();
    bool negative = *s == '-';
    if (negative) {
        ++s;
    }
    if (*s == '\0' || *s == '-' || *s == '+' || *s == ' ') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (*end != '\0' || errno == ERANGE || v > (negative ? 0x80000000ul : 0x7ffffffful)) {
        return false;
    }
    *out = negative ? static_cast<int>(0u - static_cast<unsigned>(v)) : static_cast<int>(v);
    return true;
}

void key_attrs(const KskKeys& k, int lifetime, std::vector<KskAdminAttr>* list) {
    list->push_back({"KeyId", {std::to_string(k.current.id)}});
    list->push_back({"KeyCreationTime", {std::to_string(k.createdAt)}});
    list->push_back(
        {"KeyExpiryTime", {std::to_string(lifetime > 0 ? k.createdAt + lifetime : 0)}});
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
    out += "\"><soapenv:Body><ns1:" + r.op + "Response>" + w.xml() + "</ns1:" + r.op +
           "Response></soapenv:Body></soapenv:Envelope>";
    return out;
}

}  // namespace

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

bool KskAdminService::administrator(const KskAdminRequest& r) {
    const auto* user = r.values("UserName");
    const auto* password = r.values("Password");
    if (user == nullptr || password == nullptr || user->size() != 1 || password->size() != 1) {
        return false;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return false;
    }
    ksreg::Login login = reg->password_login((*user)[0], (*password)[0]);
    if (login.status != 0) {
        return false;
    }
    for (const std::string& g : login.user.groups) {
        if (strcasecmp(g.c_str(), config_.group.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

uint32_t KskAdminService::run(const KskAdminRequest& r, Lists* out) {
    const std::string& op = r.request;
    if (op == "getServerVersion") {
        out->push_back({{"Version", {kInterfaceVersion}}});
        return ksk_result::ok;
    }
    if (!administrator(r)) {
        return ksk_result::notAuthorized;
    }
    if (op == "getTraceLevel") {
        out->push_back({{"Level", {std::to_string(traceLevel_.load())}}});
        return ksk_result::ok;
    }
    if (op == "setTraceLevel") {
        const auto* v = r.values("Level");
        int level = 0;
        if (v == nullptr || v->size() != 1 || !parse_level((*v)[0], &level) || level < 0 ||
            level > 9) {
            return ksk_result::badParameter;
        }
        traceLevel_ = level;
        return ksk_result::ok;
    }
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
                list.push_back({"ReplicaSet", {config_.replicaSets.begin(),
                                               config_.replicaSets.end()}});
            }
            out->push_back(std::move(list));
        }
        return ksk_result::ok;
    }
    return ksk_result::badParameter;
}

KskAnswer KskAdminService::handle(std::string_view body) {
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
            code = run(r, &lists);
        } catch (const StoreDown&) {
            code = ksk_result::serverError;
            lists.clear();
        }
        if (code != ksk_result::ok) {
            lists.clear();
        }
    }
    a.body = answer_envelope(r, code, lists);
    return a;
}
