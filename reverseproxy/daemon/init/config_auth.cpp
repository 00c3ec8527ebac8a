// Authentication and header settings decoding.
#include "reverseproxy/daemon/init/config_auth.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr uint32_t kItemMissing = 0x38CF079F;    // NTXWA1951E
constexpr uint32_t kBadMaster = 0x38CF07CB;      // NTXWA1995E
constexpr uint32_t kStanzaError = 0x38CF07D8;    // NTXWA2008E
constexpr uint32_t kInvalidValue = 0x38CF07E7;   // NTXWA2023E

struct CertField {
    const char* name;
    uint32_t id;
};
const CertField kCertFields[] = {
    {"Base64Certificate", 601}, {"SerialNumber", 602}, {"SubjectCN", 610},
    {"SubjectLocality", 611}, {"SubjectState", 612}, {"SubjectCountry", 613},
    {"SubjectOrganization", 614}, {"SubjectOrganizationalUnit", 615}, {"SubjectDN", 616},
    {"SubjectPostalCode", 618}, {"SubjectEmail", 619}, {"SubjectUniqueID", 670},
    {"IssuerCN", 650}, {"IssuerLocality", 651}, {"IssuerState", 652}, {"IssuerCountry", 653},
    {"IssuerOrganization", 654}, {"IssuerOrganizationUnit", 655}, {"IssuerDN", 656},
    {"IssuerPostalCode", 658}, {"IssuerEmail", 659}, {"IssuerUniqueID", 669}, {"Version", 660},
    {"SignatureAlgorithm", 661}, {"ValidFrom", 662}, {"ValidFromEx", 681}, {"ValidTo", 663},
    {"ValidToEx", 682}, {"PublicKeyAlgorithm", 664}, {"PublicKey", 665}, {"PublicKeySize", 666},
    {"FingerprintAlgorithm", 667}, {"Fingerprint", 668},
};

[[noreturn]] void invalid_rsp_header(const std::string& value) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kInvalidValue, "%s%s%s", "acnt-mgt",
            "http-rsp-header", value.c_str());
    vx_config_log_place("acnt-mgt", "http-rsp-header", value.c_str(),
                        VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR);
    exit(1);
}

}  // namespace

void config_parse_eai_data() {
    char** values = vx_cfg.certificate_eai_data;
    size_t n = 0;
    while (values != nullptr && values[n] != nullptr) {
        ++n;
    }
    if (vx_cfg.certificate_eai_uri != nullptr && n == 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kItemMissing, "%s%s", "certificate",
                "eai-data");
        config_report_error("[certificate]eai-data", "certificate", "eai-uri");
    }
    auto* list = static_cast<vx_derived_settings::cert_data*>(
        calloc(n + 1, sizeof(vx_derived_settings::cert_data)));
    for (size_t i = 0; i < n; ++i) {
        std::string value = values[i];
        size_t colon = value.find(':');
        const CertField* field = nullptr;
        if (colon != std::string::npos) {
            std::string name = value.substr(0, colon);
            for (const CertField& f : kCertFields) {
                field = name == f.name ? &f : field;
            }
        }
        if (field == nullptr || colon + 1 >= value.size()) {
            config_report_error(("[certificate]eai-data=" + value).c_str(), "certificate",
                                "eai-data", value.c_str());
        }
        list[i].id = field->id;
        list[i].header = strdup(value.c_str() + colon + 1);
        list[i].header_length = static_cast<uint32_t>(value.size() - colon - 1);
    }
    vx_derived.eai_cert_data = list;
}

void config_parse_auth_protocols() {
    struct Mechanism {
        const char* stanza;
        const char* key;
        const char* value;
        int32_t* flags;
    };
    vx_derived_settings& d = vx_derived;
    const Mechanism mechanisms[] = {
        {"token", "token-auth", vx_cfg.token_token_auth, d.auth_token},
        {"forms", "forms-auth", vx_cfg.forms_forms_auth, d.auth_forms},
        {"ba", "ba-auth", vx_cfg.ba_ba_auth, d.auth_ba},
        {"spnego", "spnego-auth", vx_cfg.spnego_spnego_auth, d.auth_spnego},
        {"http-headers", "http-headers-auth", vx_cfg.http_headers_http_headers_auth,
         d.auth_http_headers},
        {"ipaddr", "ipaddr-auth", vx_cfg.ipaddr_ipaddr_auth, d.auth_ipaddr},
        {"failover", "failover-auth", vx_cfg.failover_failover_auth, d.auth_failover},
        {"zorb", "zorb-auth", vx_cfg.zorb_zorb_auth, d.auth_zorb},
        {"cdsso", "cdsso-auth", vx_cfg.cdsso_cdsso_auth, d.auth_cdsso},
        {"cdsso", "cdsso-create", vx_cfg.cdsso_cdsso_create, d.auth_cdsso_create},
        {"e-community-sso", "e-community-sso-auth", vx_cfg.e_community_sso_e_community_sso_auth,
         d.auth_ecsso},
        {"eai", "eai-auth", vx_cfg.eai_eai_auth, d.auth_eai},
    };
    for (const Mechanism& m : mechanisms) {
        m.flags[0] = 0;
        m.flags[1] = 0;
        if (m.value != nullptr && strcasecmp(m.value, "none") == 0) {
            continue;
        }
        if (m.value != nullptr && strcasecmp(m.value, "http") == 0) {
            m.flags[0] = 1;
        } else if (m.value != nullptr && strcasecmp(m.value, "https") == 0) {
            m.flags[1] = 1;
        } else if (m.value != nullptr && strcasecmp(m.value, "both") == 0) {
            m.flags[0] = 1;
            m.flags[1] = 1;
        } else {
            config_report_bad_item(m.stanza, m.key);
        }
    }
    if ((d.auth_ecsso[0] != 0 || d.auth_ecsso[1] != 0) &&
        vx_cfg.e_community_sso_master_authn_server != nullptr) {
        long http = atol(vx_cfg.e_community_sso_master_http_port != nullptr
                             ? vx_cfg.e_community_sso_master_http_port
                             : "");
        long https = atol(vx_cfg.e_community_sso_master_https_port != nullptr
                              ? vx_cfg.e_community_sso_master_https_port
                              : "");
        if (http < 1 || http > 65535 || https < 1 || https > 65535) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kBadMaster, "");
            vx_config_log_place("e-community-sso",
                                http < 1 || http > 65535 ? "master-http-port" : "master-https-port",
                                nullptr, VRW_SVC_ERROR);
            d.auth_ecsso[0] = 0;
            d.auth_ecsso[1] = 0;
        } else {
            d.ecsso_master_http_port = static_cast<uint16_t>(http);
            d.ecsso_master_https_port = static_cast<uint16_t>(https);
        }
    }
    if (vx_cfg.server_pre_611_ba_auth_handling != 0 && vx_cfg.mpa_mpa == 0) {
        for (int p = 0; p < 2; ++p) {
            if (d.auth_token[p] != 0 || d.auth_forms[p] != 0) {
                d.auth_ba[p] = 0;
            }
        }
    }
    if (vx_cfg.eai_eai_auth != nullptr && strcmp(vx_cfg.eai_eai_auth, "none") != 0) {
        config_check_eai();
    }
    for (int p = 0; p < 2; ++p) {
        int32_t offered = d.auth_failover[p] | d.auth_cdsso[p] | d.auth_token[p] | d.auth_forms[p] |
                          d.auth_ba[p] | d.auth_http_headers[p] | d.auth_ipaddr[p] |
                          d.auth_ecsso[p] | d.auth_eai[p] | d.auth_spnego[p];
        (p == 0 ? d.auth_offered_http : d.auth_offered_https) = offered != 0 ? 1 : 0;
    }
    const char* certs = vx_cfg.certificate_accept_client_certs;
    if (certs != nullptr && strcasecmp(certs, "never") != 0) {
        d.auth_offered_https = 1;
    }
    if (vx_cfg.session_use_same_session != 0 && (d.auth_offered_http | d.auth_offered_https) != 0) {
        d.auth_offered_http = 1;
        d.auth_offered_https = 1;
    }
}

void config_check_eai() {
    bool found = false;
    const config_stanza_table& mech = vx_cfg.authentication_mechanisms;
    for (const config_stanza_entry* e = mech.entries; e != nullptr && e != mech.end; ++e) {
        found = found || strcasecmp(e->name, "ext-auth-interface") == 0;
    }
    if (!found) {
        config_report_error("[authentication-mechanisms]ext-auth-interface", "eai", "eai-auth");
    }
    if (vx_cfg.eai_trigger_urls.count == 0) {
        config_report_error("eai-trigger-urls", "eai", "eai-auth");
    }
    const std::pair<const char*, const char*> headers[] = {
        {"eai-pac-header", vx_cfg.eai_eai_pac_header},
        {"eai-pac-svc-header", vx_cfg.eai_eai_pac_svc_header},
        {"eai-user-id-header", vx_cfg.eai_eai_user_id_header},
        {"eai-session-id-header", vx_cfg.eai_eai_session_id_header},
        {"eai-auth-level-header", vx_cfg.eai_eai_auth_level_header},
        {"eai-xattrs-header", vx_cfg.eai_eai_xattrs_header},
        {"eai-redir-url-header", vx_cfg.eai_eai_redir_url_header},
        {"eai-flags-header", vx_cfg.eai_eai_flags_header},
    };
    for (const auto& [key, value] : headers) {
        if (value == nullptr) {
            config_report_error((std::string("[eai]") + key).c_str(), "eai", key);
        }
    }
    setupEAITriggers(&vx_cfg.eai_trigger_urls);
}

void config_check_failover_attributes(const char* path) {
    if (vx_cfg.session_ssl_id_sessions != 0) {
        config_report_error("[session]ssl-id-sessions = yes", "session", "ssl-id-sessions");
    }
    const ksw_config_interface_s* config = ksweb_get_config_interface();
    const std::pair<const char*, const char*> stanzas[] = {
        {"failover-add-attributes", "add"},
        {"failover-restore-attributes", "preserve"},
        {"credential-refresh-attributes", "preserve"},
    };
    for (const auto& [stanza, required] : stanzas) {
        ksw_config_pair* pairs = nullptr;
        if (!config->load_stanza(path, stanza, nullptr, &pairs) || pairs == nullptr) {
            continue;
        }
        bool ok = false;
        for (ksw_config_pair* p = pairs; p->name != nullptr; ++p) {
            if (wildmat("tagvalue_failover_vrweb_session_id", p->name)) {
                ok = p->value != nullptr && strcmp(p->value, required) == 0;
                break;
            }
        }
        config->release_stanza_data(pairs);
        if (!ok) {
            config_report_error(
                (std::string("[") + stanza + "]tagvalue_failover_vrweb_session_id").c_str(),
                stanza, "tagvalue_failover_vrweb_session_id");
        }
    }
}

void config_parse_header_names() {
    const config_stanza_table& t = vx_cfg.header_names;
    auto* list = static_cast<vx_derived_settings::header_name*>(
        calloc(t.count + 1, sizeof(vx_derived_settings::header_name)));
    size_t n = 0;
    static const char* const kKinds[] = {"server-name", "client-ip-v4", "client-ip-v6",
                                         "host-name"};
    for (const config_stanza_entry* e = t.entries; e != nullptr && e != t.end; ++e) {
        int kind = -1;
        for (int k = 0; k < 4; ++k) {
            kind = strcmp(e->name, kKinds[k]) == 0 ? k : kind;
        }
        std::string attribute;
        if (kind < 0 && strncmp(e->name, "httphdr{", 8) == 0) {
            kind = 4;
            attribute = e->name + 8;
            if (!attribute.empty() && attribute.back() == '}') {
                attribute.pop_back();
            }
        }
        if (kind < 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kStanzaError, "%s%s", "header-names",
                    e->name);
            vx_config_log_place("header-names", e->name, e->value, VRW_SVC_ERROR);
            continue;
        }
        list[n].kind = static_cast<uint32_t>(kind);
        list[n].header = strdup(e->value != nullptr ? e->value : "");
        list[n].attribute = kind == 4 ? strdup(attribute.c_str()) : nullptr;
        ++n;
    }
    vx_derived.header_names = list;
}

uint32_t config_parse_rsp_header_macros() {
    vx_derived_settings& d = vx_derived;
    for (char** v = vx_cfg.acnt_mgt_http_rsp_header; v != nullptr && *v != nullptr; ++v) {
        std::string value = *v;
        size_t colon = value.find(':');
        if (colon == std::string::npos || colon == 0) {
            invalid_rsp_header(value);
        }
        std::string header = value.substr(0, colon);
        std::string macro = value.substr(colon + 1);
        // A response header may carry KSX_OP (slot 0), USERNAME, ERROR_CODE, ERROR_TEXT or
        // AUTHNLEVEL.
        uint32_t id = MacroList::nameToId(macro.c_str());
        int slot = macro == "KSX_OP" ? 0
                   : id == MACRO_USERNAME || id == MACRO_ERROR_CODE || id == MACRO_ERROR_TEXT ||
                           id == MACRO_AUTHNLEVEL
                       ? static_cast<int>(id)
                       : -1;
        if (slot >= 0 && slot < vx_derived_settings::kMacroSlots) {
            if (!d.rsp_header_macros[slot].empty()) {
                invalid_rsp_header(value);
            }
            d.rsp_header_macros[slot] = header;
            continue;
        }
        if (macro.rfind("CREDATTR", 0) == 0) {
            std::string rest = macro.substr(8);
            if (rest.size() < 2 || rest.front() != '{' || rest.back() != '}') {
                invalid_rsp_header(value);
            }
            if (d.rsp_header_credattrs.count(header) != 0) {
                invalid_rsp_header(header + ":<all>");
            }
            d.rsp_header_credattrs[header] = rest.substr(1, rest.size() - 2);
            continue;
        }
        invalid_rsp_header(value);
    }
    for (int i = 0; i < vx_derived_settings::kMacroSlots; ++i) {
        const std::string& h = d.rsp_header_macros[i];
        if (h.empty()) {
            continue;
        }
        for (int j = i + 1; j < vx_derived_settings::kMacroSlots; ++j) {
            if (d.rsp_header_macros[j] == h) {
                invalid_rsp_header(h + ":<all>");
            }
        }
        if (d.rsp_header_credattrs.count(h) != 0) {
            invalid_rsp_header(h + ":<all>");
        }
    }
    return 0;
}
