// External authentication interface: trigger URLs, the EAI headers of a junction's answer,
// the EAI flags and the server task.
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/junctions/framework/junction_dispatch.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

// The table is built once at start and only read afterwards.
void free_triggers(std::vector<eai_trigger_t>& table) {
    for (eai_trigger_t& t : table) {
        free(t.host);
        free(t.pattern);
    }
    table.clear();
}

// The process's trigger table; its texts go with it at exit.
struct TriggerTable : std::vector<eai_trigger_t> {
    ~TriggerTable() { free_triggers(*this); }
};
TriggerTable g_triggers;

// Replaces an item of the list (the list refuses a second pair of one name).
void put_item(NameValueList* list, const char* name, const char* value) {
    list->remove(name);
    list->add(name, value);
}

// The comma-separated words of a text, empty ones dropped.
std::vector<std::string> split(const char* text, char delimiter) {
    std::vector<std::string> out;
    std::string word;
    for (const char* p = text;; ++p) {
        if (*p == delimiter || *p == '\0') {
            if (!word.empty()) {
                out.push_back(word);
            }
            word.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            word += *p;
        }
    }
    return out;
}

}  // namespace

bool eai_triggers_load(const char* const* patterns, uint32_t count, const char** bad) {
    std::vector<eai_trigger_t> table;
    for (uint32_t i = 0; i < count; ++i) {
        const char* value = patterns[i] != nullptr ? patterns[i] : "";
        eai_trigger_t t{};
        int full = 0;
        int http = 0;
        uint16_t port = 0;
        char* host = nullptr;
        char* path = nullptr;
        bool ok = *value != '\0' && uri_explode(value, &full, &http, &host, &port, &path) == 1;
        if (ok && full != 0) {
            ok = host != nullptr && *host != '\0' && port != 0 && path != nullptr &&
                 *path == '/';
        }
        if (!ok) {
            free(host);
            free(path);
            free_triggers(table);
            if (bad != nullptr) {
                *bad = value;
            }
            return false;
        }
        t.is_virtual_host = full != 0 ? 1 : 0;
        t.is_http = full != 0 && http != 0 ? 1 : 0;
        t.host = host;
        t.port = full != 0 ? port : 0;
        if (full != 0) {
            t.pattern = path;
        } else {
            free(path);
            t.pattern = strdup(value);
        }
        table.push_back(t);
    }
    free_triggers(g_triggers);
    g_triggers.swap(table);
    return true;
}

void setupEAITriggers(config_stanza_entries* triggers) {
    std::vector<const char*> values;
    for (const config_stanza_entry* e = triggers != nullptr ? triggers->entries : nullptr;
         e != nullptr && e != triggers->end; ++e) {
        values.push_back(e->value);
    }
    const char* bad = nullptr;
    if (!eai_triggers_load(values.data(), static_cast<uint32_t>(values.size()), &bad)) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_FATAL, AUTHN_EAI_BAD_TRIGGER, "%s",
                bad != nullptr ? bad : "");
        fprintf(stderr, "NTXWA2091E   Bad EAI trigger URL pattern '%s' in configuration file.\n",
                bad != nullptr ? bad : "");
        exit(1);
    }
}

uint32_t eai_trigger_count() { return static_cast<uint32_t>(g_triggers.size()); }

const eai_trigger_t* eai_trigger_at(uint32_t index) {
    return index < g_triggers.size() ? &g_triggers[index] : nullptr;
}

void check_eai_trigger_url(h_s_t* context, HTTPRequest* request) {
    AuthnCallTrace trace("check_eai_trigger_url", nullptr, 8);
    const char* uri = request->getUrl().getRawRequestURI().c_str();
    const VxHost* vhost = context->virtual_host;
    for (const eai_trigger_t& t : g_triggers) {
        if (vhost == nullptr) {
            if (t.is_virtual_host == 0 && wildmat(uri, t.pattern) == 1) {
                VRWTRACE(g_vx_authn_trace, 9, "Regular EAI Trigger URL found\n");
                context->eai_trigger = 1;
                return;
            }
            continue;
        }
        if (t.is_virtual_host == 0 || context->connector == nullptr) {
            continue;
        }
        const bool http = context->connector->getWebType() == h_type_http;
        if ((t.is_http != 0) != http) {
            continue;
        }
        const uint16_t port = http ? vhost->getHttpPort() : vhost->getHttpsPort();
        if (t.port == port && strcasecmp(t.host, vhost->getHostname()) == 0 &&
            wildmat(uri, t.pattern) == 1) {
            VRWTRACE(g_vx_authn_trace, 9, "Virtual Host EAI Trigger URL found\n");
            context->eai_trigger = 1;
            return;
        }
    }
}

bool getEAIAuthHeader(const char* header, const char* item, bool extendedAttr,
                      HTTPHeaderSet& headers, NameValueList* eaiData, unsigned long* status) {
    *status = 0;
    if (header == nullptr || *header == '\0') {
        return false;
    }
    const char* value = headers.get(header);
    if (value == nullptr) {
        return false;
    }
    if (*value == '\0') {
        VRWTRACE(g_vx_authn_trace, 9, "The EAI auth header, %s, had no value\n", header);
        *status = AUTHN_EAI_BAD_DATA;
        return true;
    }
    VRWTRACE(g_vx_authn_trace, 9, "The EAI auth header, %s, was found\n", header);
    std::string name = extendedAttr ? std::string("eai_xattr_") + item : std::string(item);
    if (strcmp(item, "eai_redir_url") == 0 && !extendedAttr) {
        put_item(eaiData, name.c_str(), value);
    } else {
        std::unique_ptr<char, decltype(&free)> decoded(uridecode_utf8(value), &free);
        if (decoded == nullptr) {
            VRWTRACE(g_vx_authn_trace, 9, "The EAI auth header, %s, could not be decoded\n",
                     header);
            *status = AUTHN_EAI_BAD_DATA;
            return true;
        }
        put_item(eaiData, name.c_str(), decoded.get());
    }
    headers.remove(header);
    return true;
}

void processEAIFlags(uint32_t* flags, const char* text, unsigned long* status) {
    *status = 0;
    for (const std::string& word : split(text != nullptr ? text : "", ',')) {
        if (word == "stream") {
            *flags |= EAI_FLAG_STREAM;
        } else {
            VRWTRACE(g_vx_authn_trace, 9, "An unknown EAI flag, %s, has been found\n",
                     word.c_str());
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, AUTHN_EAI_BAD_DATA, "");
            *status = AUTHN_EAI_BAD_DATA;
        }
    }
}

bool getEAIAuthData(uint32_t* flags, HTTPResponse* response, NameValueList* eaiData,
                    unsigned long* status) {
    AuthnCallTrace trace("getEAIAuthData", status, 8);
    *status = 0;
    if (eaiData == nullptr) {
        return false;
    }
    struct Item {
        const char* name;
        const char* header;
        bool once;  // one value: given twice, its values would be joined with ", "
    };
    const Item items[] = {
        {"eai_pac", vx_cfg.eai_eai_pac_header, true},
        {"eai_pac_svc", vx_cfg.eai_eai_pac_svc_header, true},
        {"eai_user_id", vx_cfg.eai_eai_user_id_header, true},
        {"eai_session_id", vx_cfg.eai_eai_session_id_header, true},
        {"eai_auth_level", vx_cfg.eai_eai_auth_level_header, true},
        {"eai_attrlist", vx_cfg.eai_eai_xattrs_header, false},
        {"eai_redir_url", vx_cfg.eai_eai_redir_url_header, true},
        {"eai_flags", vx_cfg.eai_eai_flags_header, false},
    };
    HTTPHeaderSet& headers = response->getHeaders();
    for (const Item& item : items) {
        if (item.once && item.header != nullptr && *item.header != '\0' &&
            headers.repeated(item.header)) {
            VRWTRACE(g_vx_authn_trace, 9, "The EAI auth header, %s, was given more than once\n",
                     item.header);
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, AUTHN_EAI_BAD_DATA, "");
            *status = AUTHN_EAI_BAD_DATA;
            return true;
        }
        getEAIAuthHeader(item.header, item.name, false, headers, eaiData, status);
        if (*status != 0) {
            return true;
        }
    }
    if (const char* f = eaiData->getValue("eai_flags"); f != nullptr) {
        processEAIFlags(flags, f, status);
        if (*status != 0) {
            return true;
        }
    }
    const bool identity =
        eaiData->getValue("eai_pac") != nullptr || eaiData->getValue("eai_user_id") != nullptr;
    // A session identifier alone names a session of the session management server.
    const bool session = authn_cache_is_remote() != 0 &&
                         eaiData->getValue("eai_session_id") != nullptr;
    if (!identity && !session) {
        VRWTRACE(g_vx_authn_trace, 9, "No EAI authentication data was found\n");
        return false;
    }
    if (const char* list = eaiData->getValue("eai_attrlist"); list != nullptr) {
        const std::vector<std::string> names = split(list, ',');
        // Header names have no case: a name listed twice in any case is refused.
        NameValueList listed("eai", "extended attributes");
        unsigned found = 0;
        for (const std::string& n : names) {
            std::string lower(n);
            for (char& c : lower) {
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            if (!listed.add(lower.c_str(), "")) {
                VRWTRACE(g_vx_authn_trace, 9, "The EAI extended attribute %s is listed twice\n",
                         n.c_str());
                VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, AUTHN_EAI_BAD_DATA, "");
                *status = AUTHN_EAI_BAD_DATA;
                return true;
            }
            if (getEAIAuthHeader(n.c_str(), n.c_str(), true, headers, eaiData, status)) {
                if (*status != 0) {
                    return true;
                }
                ++found;
            } else {
                VRWTRACE(g_vx_authn_trace, 9,
                         "The EAI extended attribute headers were not found\n");
                VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, AUTHN_EAI_MISSING_XATTR, "");
                *status = AUTHN_EAI_MISSING_XATTR;
                return true;
            }
        }
        if (found > 0) {
            put_item(eaiData, "eai_attr_count", std::to_string(found).c_str());
        }
    }
    return true;
}

bool performEAIServerTask(NameValueList* eaiData) {
    AuthnCallTrace trace("performEAIServerTask", nullptr, 8);
    const char* task = eaiData != nullptr ? eaiData->getValue("vr-eai-server-task") : nullptr;
    if (task == nullptr) {
        VRWTRACE(g_vx_authn_trace, 9, "No server task found in EAI response.\n");
        return false;
    }
    const std::vector<std::string> words = split(task, ' ');
    if (words.size() < 3) {
        VRWTRACE(g_vx_authn_trace, 9, "Invalid token string:  %s\n", task);
    } else if (strcasecmp(words[0].c_str(), "terminate") != 0) {
        VRWTRACE(g_vx_authn_trace, 9, "Invalid first token:  %s\n", words[0].c_str());
    } else if (strcasecmp(words[1].c_str(), "session") != 0) {
        VRWTRACE(g_vx_authn_trace, 9, "Invalid second token:  %s\n", words[1].c_str());
    } else {
        unsigned long st = terminateUserSession(words[2].c_str());
        if (st != 0) {
            VRWTRACE(g_vx_authn_trace, 9,
                     "user_id_remove_creds_cache_entry failed with status: %ld\n",
                     static_cast<long>(st));
        }
    }
    return true;
}

bool performEAIServerTask(h_s_t*, HTTPRequest*, HTTPResponse*, NameValueList* eaiData) {
    return performEAIServerTask(eaiData);
}

void eai_process_cert_request(h_s_t* context, HTTPRequest* eaiRequest,
                              HTTPResponse* eaiResponse, NameValueList** eai,
                              unsigned long* status) {
    *status = 0;
    *eai = new NameValueList("eai", "response");
    uint32_t st = 0;
    process_junction(context, eaiRequest, eaiResponse, nullptr, *eai, &st);
    *status = st;
}
