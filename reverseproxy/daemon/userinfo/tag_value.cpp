#include "reverseproxy/daemon/userinfo/tag_value.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/azn/azn_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrwtrace.h"

namespace {

constexpr char kTagValue[] = "HTTP-Tag-Value";
constexpr char kPrefix[] = "tagvalue_";

void log_failure(const char* function, azn_status_t st) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, VX_AZN_CALL_FAILED_LOG, "%s%lx", function,
            static_cast<unsigned long>(st));
}

// Appends the components of a path ("/a/b") to the name.
void append_path(VXObjName& name, const std::string& path) {
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) {
            j = path.size();
        }
        if (j > i) {
            name.append(path.substr(i, j - i).c_str());
        }
        i = j + 1;
    }
}

// The entitlement query naming a junction's object ("/Vexgard/<server>/<junction>"). The object
// changes only with the server name or the junction, and the look-up only reads the query, so
// each thread keeps its last one. Handles are never reused, so a kept list that went away
// fails the look-up; the caller then makes it again. The answer, the object's "HTTP-Tag-Value"
// entries, comes from the policy alone (not from the credential): it is kept with the query
// for as long as the policy's generation stays the one it was read under.
struct object_query {
    std::string server;
    std::string point;
    bool vhost = false;
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    bool entriesKept = false;
    uint64_t entriesGeneration = 0;
    std::vector<std::string> entries;
    object_query() = default;
    object_query(const object_query&) = delete;
    object_query& operator=(const object_query&) = delete;
    ~object_query() { drop(); }
    void drop() {
        if (list != AZN_C_INVALID_HANDLE) {
            azn_attrlist_delete(&list);
        }
        list = AZN_C_INVALID_HANDLE;
        entriesKept = false;
    }
    bool names(Junction* junction, const char* serverName) const {
        return list != AZN_C_INVALID_HANDLE && vhost == junction->isVirtualHost() &&
               point == junction->getPoint() && std::strcmp(server.c_str(), serverName) == 0;
    }
};

// Not inlined: a caller keeps the record's address, where an inlined thread_local would be
// looked up again after every call.
[[gnu::noinline]] object_query* thread_query() {
    thread_local object_query q KS_STARTUP_TLS;
    return &q;
}

const char* server_name() {
    return vx_cfg.server_server_name != nullptr ? vx_cfg.server_server_name : "";
}

// The thread's query for the junction's object, made again when it named another object (or
// fresh is set); AZN_C_INVALID_HANDLE with *st and *failed when it cannot be made.
azn_attrlist_h_t object_query_for(object_query& q, Junction* junction, bool fresh,
                                  azn_status_t* st, const char** failed) {
    const char* server = server_name();
    if (!fresh && q.names(junction, server)) {
        return q.list;
    }
    q.drop();
    bool vhost = junction->isVirtualHost();
    const std::string& point = junction->getPoint();
    VXObjName object("/Vexgard");
    object.append(server);
    if (vhost) {
        object.append(point.c_str());  // the label
    } else {
        append_path(object, point);
    }
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&list);
    *st = azn_attrlist_add_entry(list, "OBJ", object.getText());
    if (*st != 0) {
        *failed = "azn_attrlist_add_entry";
        azn_attrlist_delete(&list);
        return AZN_C_INVALID_HANDLE;
    }
    q.list = list;
    q.server = server;
    q.point = point;
    q.vhost = vhost;
    return list;
}

// Whether the authorization calls are traced: then every call is made, so that the trace
// shows each one.
bool azn_traced() {
    const vrwtrace_s_t* t = g_vrwrte_trace_components[0];
    return t != nullptr && vrwtrace_level(t) >= 8;
}

// The header an entry names, also for one too long for the buffer.
std::string header_of(const char* entry) {
    const char* eq = std::strchr(entry, '=');
    return eq != nullptr ? eq + 1 : "";
}

// Removes the header of every entry (those put and the client's copies).
void remove_all(HTTPHeaderSet* headers, const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        std::string h = header_of(e.c_str());
        if (!h.empty()) {
            headers->remove(h.c_str());
        }
    }
}

// The attribute's string values joined with "::", cut at the first CR, then at the first LF.
std::string joined_values(azn_attrlist_h_t attrs, const char* name) {
    uint32_t n = 0;
    if (azn_attrlist_name_get_num(attrs, name, &n) != 0) {
        return {};
    }
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(attrs, name, i, &v) == 0 && v != nullptr) {
            if (!out.empty()) {
                out += "::";
            }
            out += v;
        }
        azn_release_string(&v);
    }
    size_t cr = out.find('\r');
    if (cr != std::string::npos) {
        out.resize(cr);
    }
    size_t lf = out.find('\n');
    if (lf != std::string::npos) {
        out.resize(lf);
    }
    return out;
}

}  // namespace

int tagvalue_parse_entry(const char* entry, int force_prefix, char* buffer,
                         const char** attribute, const char** header) {
    *attribute = nullptr;
    *header = nullptr;
    size_t prefix = force_prefix != 0 ? sizeof kPrefix - 1 : 0;
    size_t len = entry != nullptr ? std::strlen(entry) : 0;
    if (entry == nullptr || std::strchr(entry, '=') == nullptr) {
        return TAGVALUE_NO_EQUALS;
    }
    if (prefix + len + 1 > TAGVALUE_BUFFER_SIZE) {
        return TAGVALUE_TOO_LONG;
    }
    std::memcpy(buffer, kPrefix, prefix);
    std::memcpy(buffer + prefix, entry, len + 1);
    char* eq = std::strchr(buffer, '=');
    *eq = '\0';
    *attribute = buffer;
    *header = eq + 1;
    return TAGVALUE_OK;
}

void tagvalue_add_headers(h_s_t* ctx, Junction* junction, HTTPHeaderSet* headers,
                          uint32_t* status) {
    *status = 0;
    const client_ident_t& id = ctx->client_ident;
    azn_creds_h_t creds = id.session_creds != AZN_C_INVALID_HANDLE ? id.session_creds : id.creds;

    azn_attrlist_h_t ents = AZN_C_INVALID_HANDLE;
    azn_attrlist_h_t attrs = AZN_C_INVALID_HANDLE;
    azn_string_t* names = nullptr;
    azn_status_t st = 0;
    const char* failed = nullptr;
    object_query& q = *thread_query();
    // Read before the query: a policy published meanwhile leaves the entries marked older.
    const uint64_t generation = ksazn_policy_generation();
    const bool traced = azn_traced();
    if (traced || !q.entriesKept || q.entriesGeneration != generation ||
        !q.names(junction, server_name())) {
        q.entriesKept = false;
        q.entries.clear();
        for (int attempt = 0; attempt < 2; ++attempt) {
            failed = nullptr;
            azn_attrlist_h_t query = object_query_for(q, junction, attempt > 0, &st, &failed);
            if (failed != nullptr) {
                break;
            }
            st = vrw_azn_entitlement_get_entitlements(creds, KSAZN_ENT_EXT_ATTR, query, &ents);
            failed = st != 0 ? "vrw_azn_entitlement_get_entitlements" : nullptr;
            if (failed == nullptr) {
                break;
            }
            azn_attrlist_delete(&ents);
        }
        uint32_t count = 0;
        if (failed == nullptr && azn_attrlist_name_get_num(ents, kTagValue, &count) == 0) {
            for (uint32_t i = 0; i < count; ++i) {
                azn_string_t v = nullptr;
                if (azn_attrlist_get_entry_string_value(ents, kTagValue, i, &v) == 0 &&
                    v != nullptr) {
                    q.entries.emplace_back(v);
                }
                azn_release_string(&v);
            }
        }
        if (failed == nullptr) {
            q.entriesKept = true;
            q.entriesGeneration = generation;
        }
    }
    const std::vector<std::string>& entries = q.entries;
    if (failed == nullptr && !entries.empty()) {
        st = azn_creds_get_attrlist_for_subject(creds, 0, &attrs);
        failed = st != 0 ? "azn_creds_get_attrlist_for_subject" : nullptr;
        if (failed == nullptr) {
            st = azn_attrlist_get_names(attrs, &names);
            failed = st != 0 ? "azn_attrlist_get_names" : nullptr;
        }
        if (failed != nullptr) {
            // No partial set: what is put so far and what the client sent both go.
            remove_all(headers, entries);
        }
    }
    if (failed != nullptr) {
        log_failure(failed, st);
        *status = VX_AZN_CALL_FAILED;
    }

    if (failed != nullptr || entries.empty()) {
        // Nothing to put (mostly: the object lists no tag-value entries).
        if (names != nullptr) {
            azn_release_strings(&names);
        }
        if (attrs != AZN_C_INVALID_HANDLE) {
            azn_attrlist_delete(&attrs);
        }
        if (ents != AZN_C_INVALID_HANDLE) {
            azn_attrlist_delete(&ents);
        }
        return;
    }
    bool unauthenticated = id.user_name == nullptr || strcasecmp(id.user_name, "unauthenticated") == 0;
    bool encode = junction->getJunctionType() != JCT_TYPE_LOCAL;
    for (size_t i = 0; i < entries.size(); ++i) {
        char buffer[TAGVALUE_BUFFER_SIZE];
        const char* attr = nullptr;
        const char* header = nullptr;
        int parsed = tagvalue_parse_entry(entries[i].c_str(), vx_cfg.server_force_tag_value_prefix,
                                          buffer, &attr, &header);
        if (parsed == TAGVALUE_NO_EQUALS) {
            continue;
        }
        if (parsed == TAGVALUE_TOO_LONG) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, VX_TAGVALUE_TOO_LONG, "%d%s",
                    static_cast<int>(TAGVALUE_BUFFER_SIZE), entries[i].c_str());
            std::string h = header_of(entries[i].c_str());
            if (!h.empty()) {
                headers->remove(h.c_str());
            }
            continue;
        }
        const char* session = std::strstr(attr, "session:");
        if (session != nullptr && std::strcmp(session + 8, "tid") == 0) {
            char tid[24];
            std::snprintf(tid, sizeof tid, "%lu", static_cast<unsigned long>(ctx->session_tid));
            headers->put(header, tid);
            continue;
        }
        if (vx_cfg.session_user_session_ids != 0 &&
            std::strcmp(attr, "tagvalue_user_session_id") == 0 && ctx->user_session_id != nullptr) {
            headers->put(header, ctx->user_session_id);
            continue;
        }
        bool known = false;
        for (azn_string_t* n = names; n != nullptr && *n != nullptr; ++n) {
            if (std::strcmp(*n, attr) == 0) {
                known = true;
                break;
            }
        }
        bool put = false;
        if (known) {
            std::string value = joined_values(attrs, attr);
            if (!value.empty()) {
                if (encode) {
                    char* coded = ThirdPartyJunction::encodeHeaderValue(junction, value.c_str());
                    if (coded != nullptr && *coded != '\0') {
                        headers->put(header, coded);
                        put = true;
                    }
                    std::free(coded);
                } else {
                    headers->put(header, value.c_str());
                    put = true;
                }
            }
        }
        if (!put) {
            if (unauthenticated) {
                headers->remove(header);
            } else {
                const char* missing = vx_cfg.server_tag_value_missing_attr_tag;
                headers->put(header, missing != nullptr ? missing : "NOT_FOUND");
            }
        }
    }
    azn_release_strings(&names);
    azn_attrlist_delete(&attrs);
    azn_attrlist_delete(&ents);
}
