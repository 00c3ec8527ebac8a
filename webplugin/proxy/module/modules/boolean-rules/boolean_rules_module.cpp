// The boolean-rules module library (ksgtw-boolean-rules-module): answers what the policy's
// rules ask of a decision through its permission information.
//   - A rule that needs request data (access decision information, ADI) names containers:
//     "VRVX_qs_<argument>", "VRVX_hd_<header>", "VRVX_pb_<form field>". The module adds each
//     one's values as XML text to the decision's input list and has the server decide again.
//   - A denial that names a redirect URL sends the browser there (302).
//   - With pass-on-rule-failure-reason, a denial by a failed rule that gives a reason becomes a
//     permitted request carrying the reason in the VR_AZN_FAILURE request header. The header is
//     therefore the module's alone: a client's own is removed from every request.
// Container values may be passwords: the trace names containers, never their values.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/locale_chooser.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/modules/boolean-rules/rules_adi.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kRetry = 0x35F023D0;
constexpr int kBadRequest = 0x35F02101;             // QLBIC0257E
constexpr uint32_t kNoFullURL = 0x35F0230Du;        // QLBIC0781E
constexpr uint32_t kReadText = 0x35F0230Fu;         // QLBIC0783E
constexpr uint32_t kReadCode = 0x35F02310u;         // QLBIC0784E
constexpr uint32_t kAddText = 0x35F02311u;          // QLBIC0785E
constexpr uint32_t kAddCode = 0x35F02312u;          // QLBIC0786E
constexpr uint32_t kNoHandler = 0x35F02313u;        // QLBIC0787E
constexpr uint32_t kUnknownPrefix = 0x35F023D1u;    // QLBIC0977W
constexpr uint32_t kMissingADI = 0x35F023D2u;       // QLBIC0978W
constexpr uint32_t kADIFailed = 0x35F023D3u;        // QLBIC0979E
constexpr uint32_t kAbsentMajor = 21;  // no attribute of that name
constexpr uint32_t kNoValueMajor = 20;  // no value at that index
constexpr char kFailureHeader[] = "VR_AZN_FAILURE";
// The same header as CGI-style applications see it (HTTP_VR_AZN_FAILURE).
constexpr char kFailureHeaderDashed[] = "VR-AZN-FAILURE";
constexpr char kUndeterminedURL[] = "<undetermined URL>";

std::string fullURL(GTWProxyTransaction* transaction) {
    GTWStringRef url;
    if (transaction->request().getFullURL(&url) != 0 || url.getData() == nullptr)
        return kUndeterminedURL;
    return gtw_std_string(url);
}

// The boolean-rules module's settings and the messages of its interfaces.
class GTWBooleanRulesModule : public GTWModule {
  public:
    int initialize() override { return 0; }
    bool isReloadable() override { return true; }
};

// Logs a failure of the runtime on an attribute (the text variant when the runtime has a
// text) and returns the mapped status.
int attributeFailure(const GTWModuleIF& module, azn_status_t st, uint32_t withText,
                     uint32_t withCode, const char* attribute, GTWProxyTransaction* transaction) {
    unsigned int major = 0, minor = 0;
    char* text = nullptr;
    const int mapped = gtw_map_azn_status_bits(st, &major, &minor, &text);
    const std::string vhost = gtw_std_string(module.virtualHostName());
    const std::string name = gtw_std_string(module.name());
    const std::string url = fullURL(transaction);
    if (text != nullptr) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, withText, vhost.c_str(), name.c_str(),
                    attribute, url.c_str(), text, major, minor);
        azn_release_string(&text);
    } else {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, withCode, vhost.c_str(), name.c_str(),
                    attribute, url.c_str(), major, minor);
    }
    return mapped;
}

bool absent(azn_status_t st) {
    const uint32_t major = azn_error_major(st);
    return major == kAbsentMajor || major == kNoValueMajor;
}

class GTWBooleanRulesPreAuthznModule : public GTWPreAuthznModule {
  public:
    int initialize() override {
        return registerPermInfo(
            GTWPermInfo(GTWCaseStringRef(azn_perminfo_dynadi_redirect_url), 0));
    }
    int shutdown() override { return 0; }
    int getDependencies() const override { return GTW_MODULE_DEP_POST_AUTHZN; }

    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef*,
                        GTWProxyDecision* decision) override {
        GTWProxyRequest& request = transaction->request();
        // The failure header says what a rule of this server decided: never the client's.
        for (const char* header : {kFailureHeader, kFailureHeaderDashed}) {
            if (!request.lacksHeader(GTWStringRef(header))) {
                if (uint32_t st = request.removeHeader(GTWStringRef(header)); st != 0)
                    return static_cast<int>(st);
            }
        }
        if (decision == nullptr)
            return 0;
        if (uint32_t st = decision->createInputAttributeList(); st != 0)
            return static_cast<int>(st);
        GTWStringRef url;
        if (uint32_t st = request.getFullURL(&url); st != 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kNoFullURL,
                        gtw_std_string(virtualHostName()).c_str(), gtw_std_string(name()).c_str(),
                        gtw_status_text(st).c_str(), st);
            return kNotMine;
        }
        const std::string text = gtw_std_string(url);
        const azn_attrlist_h_t input = decision->getInputAttributes();
        // One target URL per decision, whatever earlier rounds left.
        azn_attrlist_delete_entry(input, azn_dynadi_target_url);
        if (azn_status_t st = azn_attrlist_add_entry(input, azn_dynadi_target_url, text.c_str());
            st != AZN_S_COMPLETE)
            return attributeFailure(*this, st, kAddText, kAddCode, azn_dynadi_target_url,
                                    transaction);
        return 0;
    }
};

class GTWBooleanRulesPostAuthznModule : public GTWPostAuthznModule {
  public:
    int initialize() override {
        GTWConfigMgr* config = configMgr();
        if (config == nullptr)
            return kNotMine;
        const std::string module = gtw_std_string(name());
        const std::string vhost = gtw_std_string(virtualHostName());
        auto* schema = new (std::nothrow) GTWConfigEntriesSchema(module.c_str());
        if (schema == nullptr)
            return kNoMemory;
        uint32_t st = schema->addEntry(module.c_str(), "pass-on-rule-failure-reason", true, "false");
        if (st == 0)
            st = schema->setQualifier(vhost.c_str());
        int id = -1;
        if (st == 0)
            st = config->registerSchema(schema, &id, false);
        if (st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
        GTWConfigBoolean passOn;
        st = schema->loadData(&passOn, 0);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
        m_passOnRuleFailureReason = st == 0 && passOn.dataIsSet() && passOn.getValue();
        if (m_passOnRuleFailureReason) {
            if (int rc = registerHandler(m_reasonInfo, &passOnRuleFailureReason); rc != 0)
                return rc;
        }
        if (int rc = registerHandler(m_adiInfo, &extractRequestADI); rc != 0)
            return rc;
        return static_cast<int>(m_charsetDecoder.initialize(config, virtualHostName()));
    }
    int shutdown() override { return 0; }

    // A denial that names a redirect URL for more decision information sends the browser there.
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef*,
                         GTWProxyDecision* decision) override {
        if (decision == nullptr || decision->permitted()) {
            GTW_TRACE(m_trace, 7, "handlePostAuthzn - ignoring permitted request");
            return 0;
        }
        const azn_attrlist_h_t info = decision->getOutputAttributes();
        if (info == AZN_C_INVALID_HANDLE)
            return 0;
        azn_string_t url = nullptr;
        azn_status_t st =
            azn_attrlist_get_entry_string_value(info, azn_perminfo_dynadi_redirect_url, 0, &url);
        if (st != AZN_S_COMPLETE) {
            if (azn_error_major(st) == kAbsentMajor)
                return 0;
            return attributeFailure(*this, st, kReadText, kReadCode,
                                    azn_perminfo_dynadi_redirect_url, transaction);
        }
        GTW_TRACE(m_trace, 7, "issueDynADIRedirect - redirecting to %s", url != nullptr ? url : "");
        GTWProxyResponse& response = transaction->response();
        uint32_t rc = response.setHeader(GTWStringRef("Location"),
                                         GTWStringRef(url != nullptr ? url : ""));
        if (rc == 0)
            rc = response.setCode(302);
        if (rc == 0)
            transaction->setAnswerCode(gtw_send_default_rsp_to_client);
        azn_release_string(&url);
        return static_cast<int>(rc);
    }

  private:
    // The handler table keys on the record's name: the record lives as long as the module.
    int registerHandler(const GTWPermInfo& info, gtw_perm_info_handler_fn handler) {
        const int rc = registerPermInfoHandler(info, handler, this);
        if (rc != 0)
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kNoHandler,
                        gtw_std_string(virtualHostName()).c_str(), gtw_std_string(name()).c_str(),
                        gtw_std_string(info.getName()).c_str(),
                        gtw_status_text(static_cast<uint32_t>(rc)).c_str(), rc);
        return rc;
    }

    // Lets a request denied by a failed rule through, with the rule's reason for the
    // application. Denials of the ACL or the POP stand, and so does a rule that still waits
    // for request data (the data handler decides again or leaves the denial).
    static int passOnRuleFailureReason(void* arg, GTWProxyTransaction* transaction,
                                       GTWSessionRef*, GTWProxyDecision* decision, unsigned int) {
        auto* self = static_cast<GTWBooleanRulesPostAuthznModule*>(arg);
        if (!self->m_passOnRuleFailureReason || decision->permitted())
            return 0;
        const azn_attrlist_h_t info = decision->getOutputAttributes();
        azn_ulong_t failReason = 0;
        if (azn_attrlist_get_entry_ulong_value(info, azn_perminfo_fail_reason, 0, &failReason) !=
                AZN_S_COMPLETE ||
            failReason != KSAZN_FAIL_REASON_RULE) {
            GTW_TRACE(self->m_trace, 7,
                      "passOnRuleFailureReason() - the denial is not a rule's; it stands");
            return 0;
        }
        uint32_t asked = 0;
        if (azn_attrlist_name_get_num(info, azn_perminfo_rules_adi_request, &asked) ==
                AZN_S_COMPLETE &&
            asked > 0)
            return 0;
        azn_string_t reason = nullptr;
        azn_status_t st =
            azn_attrlist_get_entry_string_value(info, azn_perminfo_reason_rule_failed, 0, &reason);
        if (st != AZN_S_COMPLETE) {
            if (absent(st)) {
                GTW_TRACE(self->m_trace, 7,
                          "passOnRuleFailureReason() - no failure reason supplied");
                return 0;
            }
            return attributeFailure(*self, st, kReadText, kReadCode,
                                    azn_perminfo_reason_rule_failed, transaction);
        }
        const char* text = reason != nullptr ? reason : "";
        GTW_TRACE(self->m_trace, 7, "passOnRuleFailureReason() - reason = \"%s\"", text);
        const uint32_t rc = transaction->request().addHeader(GTWStringRef(kFailureHeader),
                                                             GTWStringRef(text));
        if (rc == 0)
            decision->bypassDecision(true);
        azn_release_string(&reason);
        return static_cast<int>(rc);
    }

    // Makes the whole POST body available: 0 when it is here (or the request is no POST),
    // 0x35F02002 with the body asked for, 0x35F02101 when it was asked for once already.
    static int retrievePostBody(GTWProxyTransaction* transaction) {
        GTWProxyRequest& request = transaction->request();
        GTWHTTPMethod method;
        if (uint32_t st = request.getMethod(&method); st != 0)
            return static_cast<int>(st);
        if (method != GTW_HTTP_POST)
            return 0;
        unsigned int length = 0;
        GTWBuffer body;
        if (uint32_t st = request.getContentLength(&length); st != 0)
            return static_cast<int>(st);
        if (uint32_t st = request.getPostData(&body); st != 0)
            return static_cast<int>(st);
        if (static_cast<unsigned int>(body.getLen()) >= length)
            return 0;
        if (request.hasBodyBeenRequested())
            return kBadRequest;
        if (uint32_t st = request.retrieveBody(static_cast<int>(length)); st != 0)
            return static_cast<int>(st);
        transaction->setAnswerCode(gtw_require_more_body_data);
        return kNotMine;
    }

    // The XML text of one container's values into *xml; 0 (found tells whether any value was
    // not empty) or the failure of the request.
    int readContainer(GTWProxyTransaction* transaction, GTWRulesADISource source,
                      const std::string& container, std::string* xml, bool* found) {
        GTWProxyRequest& request = transaction->request();
        const GTWStringRef item(container.c_str() + 8);
        *found = false;
        if (source == GTWRulesADISource::query) {
            // The request's query arguments are raw: a rule compares the values the browser
            // meant, as it does for form fields.
            GTWStringRef value;
            GTWNCPString decoded(transaction->allocator());
            uint32_t st = request.getQueryArg(item, &value);
            for (; st == 0; st = request.getNextQueryArg(&value)) {
                if (int rc = GTWHTTPParser::decodeFormValue(
                        GTWNCPStringRef(value.getData(), value.getLen()), &decoded);
                    rc != 0)
                    return rc;
                *found |= decoded.getLen() > 0;
                gtw_rules_adi_append(xml, container, decoded.getData(),
                                     static_cast<size_t>(decoded.getLen()));
            }
            return st == GTW_S_NOT_AVAILABLE ? 0 : static_cast<int>(st);
        }
        // Header and form values come in the browser's character set. The charset headers are
        // read first: reading a header moves the cursor of getNextNCPHeader.
        GTWStringRef acceptCharset;
        GTWNCPStringRef userAgent;
        request.getUTF8Header(GTWStringRef("Accept-Charset"), &acceptCharset);
        request.getNCPHeader(GTWStringRef("User-Agent"), &userAgent);
        GTWCharsetDecoder::Context context;
        bool decided = false;
        GTWNCPStringRef value;
        const bool header = source == GTWRulesADISource::header;
        uint32_t st = header ? request.getNCPHeader(item, &value) : request.getPostData(item, &value);
        for (; st == 0;
             st = header ? request.getNextNCPHeader(&value) : request.getNextPostData(&value)) {
            *found |= value.getLen() > 0;
            GTWString decoded(transaction->allocator());
            const uint32_t dst =
                decided ? m_charsetDecoder.decode(context, value, decoded)
                        : m_charsetDecoder.decode(acceptCharset, userAgent, value, decoded, context);
            if (dst == 0) {
                decided = true;
                gtw_rules_adi_append(xml, container, decoded.getData(),
                                     static_cast<size_t>(decoded.getLen()));
            } else {
                gtw_rules_adi_append(xml, container, value.getData(),
                                     static_cast<size_t>(value.getLen()));
            }
        }
        return st == GTW_S_NOT_AVAILABLE ? 0 : static_cast<int>(st);
    }

    // Adds the request data the decision's rules ask for and has the server decide again; 0
    // (the denial stands) when some of it is not in the request.
    static int extractRequestADI(void* arg, GTWProxyTransaction* transaction, GTWSessionRef*,
                                 GTWProxyDecision* decision, unsigned int count) {
        auto* self = static_cast<GTWBooleanRulesPostAuthznModule*>(arg);
        if (uint32_t st = decision->createInputAttributeList(); st != 0)
            return static_cast<int>(st);
        const azn_attrlist_h_t input = decision->getInputAttributes();
        const azn_attrlist_h_t info = decision->getOutputAttributes();
        GTW_ASSERT(input != AZN_C_INVALID_HANDLE && "app_context != AZN_C_INVALID_HANDLE");
        GTW_ASSERT(info != AZN_C_INVALID_HANDLE && "perminfo != AZN_C_INVALID_HANDLE");
        GTW_TRACE(self->m_trace, 7, "extractRequestADI() - %d ADI container(s) to extract",
                  static_cast<int>(count));
        const std::string vhost = gtw_std_string(self->virtualHostName());
        const std::string module = gtw_std_string(self->name());
        std::string missing;
        for (unsigned int i = 0; i < count; ++i) {
            azn_string_t name = nullptr;
            if (azn_status_t st =
                    azn_attrlist_get_entry_string_value(info, azn_perminfo_rules_adi_request, i, &name);
                st != AZN_S_COMPLETE)
                return attributeFailure(*self, st, kReadText, kReadCode,
                                        azn_perminfo_rules_adi_request, transaction);
            if (name == nullptr)
                return kNoMemory;
            const std::string container = name;
            azn_release_string(&name);
            GTW_TRACE(self->m_trace, 7, "extractRequestADI() - container %ld = \"%s\"",
                      static_cast<long>(i), container.c_str());
            const GTWRulesADISource source = gtw_rules_adi_source(container);
            if (source == GTWRulesADISource::none) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kUnknownPrefix, vhost.c_str(),
                            module.c_str(), fullURL(transaction).c_str(), container.c_str());
                gtw_rules_adi_note_missing(&missing, container);
                continue;
            }
            int status = 0;
            if (source == GTWRulesADISource::body) {
                status = retrievePostBody(transaction);
                if (transaction->rspIsPending())
                    return status;
            }
            std::string xml;
            bool found = false;
            if (status == 0)
                status = self->readContainer(transaction, source, container, &xml, &found);
            if (status == 0 && found) {
                GTW_TRACE(self->m_trace, 7, "extractRequestADI() - value for container \"%s\" added",
                          container.c_str());
                azn_attrlist_delete_entry(input, container.c_str());
                if (azn_status_t st = azn_attrlist_add_entry(input, container.c_str(), xml.c_str());
                    st != AZN_S_COMPLETE)
                    status = gtw_map_azn_status(st);
            } else if (status == 0) {
                GTW_TRACE(self->m_trace, 7, "extractRequestADI() - no data for container \"%s\"",
                          container.c_str());
                gtw_rules_adi_note_missing(&missing, container);
            }
            if (status != 0) {
                const std::string text = gtw_status_text(static_cast<uint32_t>(status));
                GTW_TRACE(self->m_trace, 7, "extractRequestADI() - returning error 0x%x: %s",
                          static_cast<unsigned int>(status), text.c_str());
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kADIFailed, vhost.c_str(),
                            module.c_str(), fullURL(transaction).c_str(), text.c_str(), status);
                return status;
            }
        }
        if (!missing.empty()) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kMissingADI, vhost.c_str(),
                        module.c_str(), fullURL(transaction).c_str(), missing.c_str());
            return 0;
        }
        return kRetry;
    }

    bool m_passOnRuleFailureReason = false;
    GTWCharsetDecoder m_charsetDecoder;
    const GTWPermInfo m_reasonInfo{GTWCaseStringRef(azn_perminfo_reason_rule_failed), 0};
    const GTWPermInfo m_adiInfo{GTWCaseStringRef(azn_perminfo_rules_adi_request), 0};
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWBooleanRulesModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWBooleanRulesPreAuthznModule>(module);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWBooleanRulesPostAuthznModule>(module);
}
