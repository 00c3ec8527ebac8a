// GTWFSSOPostAuthznModule: opens a login when a login page is requested (the back end's answer
// is captured for the response interface) and turns the browser's return with the one-time
// marker into the submission of the login form.
#include <cstring>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/modules/fsso/fsso_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kInvalid = static_cast<int>(GTW_S_SYS_INVALID);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr uint32_t kRedirectFailed = 0x35F02401u;  // QLBIC1025W
constexpr uint32_t kRuleFailed = 0x35F02403u;      // QLBIC1027W
constexpr uint32_t kVyqMissing = 0x35F0241Au;      // QLBIC1050W
constexpr int kRuleNotEvaluated = 0x35F0241B;      // QLBIC1051W
constexpr uint32_t kAbandoned = 0x35F02423u;       // QLBIC1059W
constexpr char kMarker[] = "KSGTW-FSSO=";

std::string text(const GTWStringRef& ref) {
    return ref.getLen() > 0 ? std::string(ref.getData(), static_cast<size_t>(ref.getLen()))
                            : std::string();
}

GTWStringRef sref(const std::string& s) {
    return GTWStringRef(s.c_str(), static_cast<int32_t>(s.size()), true);
}

void wipe(std::string& s) {
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
    s.clear();
}

// A query carrying the marker: at its start or after an "&".
bool hasMarker(const std::string& query) {
    for (size_t pos = query.find(kMarker); pos != std::string::npos;
         pos = query.find(kMarker, pos + 1))
        if (pos == 0 || query[pos - 1] == '&')
            return true;
    return false;
}

bool appendFormArgument(std::string* out, bool* first, const std::string& name,
                        const std::string& value) {
    GTWString n;
    GTWString v;
    if (!gtw_uri_encode_form_arg(&n, name.data(), static_cast<int32_t>(name.size())) ||
        !gtw_uri_encode_form_arg(&v, value.data(), static_cast<int32_t>(value.size())))
        return false;
    if (!*first)
        out->push_back('&');
    out->append(n.getData(), static_cast<size_t>(n.getLen()));
    out->push_back('=');
    out->append(v.getData(), static_cast<size_t>(v.getLen()));
    if (v.getLen() > 0)
        explicit_bzero(v.getData(), static_cast<size_t>(v.getLen()));
    *first = false;
    return true;
}

}  // namespace

int GTWFSSOPostAuthznModule::initialize() {
    m_module = dynamic_cast<GTWFSSOModule*>(getModule());
    return m_module != nullptr ? 0 : static_cast<int>(GTW_S_NOT_AVAILABLE);
}

void GTWFSSOPostAuthznModule::removeRecord(GTWSession* session, GTWFSSOSessionData* record) {
    record->changed();
    session->setSessionData(m_module->sessionDataKey(), nullptr, true);
}

int GTWFSSOPostAuthznModule::buildFormArguments(GTWSession* session, GTWFSSOSessionData& record,
                                                std::string* out) {
    const GTWFSSOFormFilter* filter = record.filter();
    if (filter == nullptr)
        return kRuleNotEvaluated;
    bool first = true;
    for (const GTWFSSOFormInput& in : record.hiddenInputs()) {
        bool overridden = false;
        for (const GTWFSSOFormInput& rule : filter->rules())
            overridden = overridden || rule.compareName(in.name()) == 0;
        if (overridden) {
            GTW_TRACE(trace(), 4, "Overridden hidden field %s\n", in.name().c_str());
            continue;
        }
        GTW_TRACE(trace(), 4, "Including hidden field %s\n", in.name().c_str());
        if (!appendFormArgument(out, &first, in.name(), in.value()))
            return kNoMemory;
    }
    for (const GTWFSSOFormInput& rule : filter->rules()) {
        GTW_TRACE(trace(), 4, "Including configured %s\n", rule.name().c_str());
        std::string value;
        uint32_t failure = 0;
        switch (rule.method()) {
            case GTWFSSOFormInput::kVYQ:
                if (const std::string* v = record.getVyqValue(rule.value()); v != nullptr)
                    value = *v;
                else
                    failure = kVyqMissing;
                break;
            case GTWFSSOFormInput::kCRED: {
                azn_string_t result = nullptr;
                azn_creds_get_attr_value_string(session->getCredential(), 0,
                                                rule.value().c_str(), &result);
                if (result != nullptr) {
                    value = result;
                    azn_release_string(&result);
                }
                break;
            }
            case GTWFSSOFormInput::kSTRING:
                value = rule.value();
                break;
            default:
                break;  // BA and unknown kinds: an empty value
        }
        if (failure != 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kRuleFailed,
                        gtw_std_string(virtualHostName()).c_str(), gtw_std_string(name()).c_str(),
                        rule.name().c_str(), rule.methodName(), rule.value().c_str(),
                        gtw_status_text(failure).c_str(), failure);
            return kRuleNotEvaluated;
        }
        const bool ok = appendFormArgument(out, &first, rule.name(), value);
        wipe(value);
        if (!ok)
            return kNoMemory;
    }
    return 0;
}

int GTWFSSOPostAuthznModule::submit(GTWProxyTransaction* transaction, GTWSession* session,
                                    GTWFSSOSessionData& record, const std::string& uri) {
    GTWProxyRequest& request = transaction->request();
    // The action's own query, before the marker, stays with a POST; a GET form replaces it.
    const std::string& marked = record.redirectQuery();
    const size_t marker = marked.rfind(kMarker);
    const std::string ownQuery =
        marker != std::string::npos && marker > 0 ? marked.substr(0, marker - 1) : std::string();
    int st = static_cast<int>(request.setQuery(sref(ownQuery)));
    std::string form;
    if (st == 0 && record.method() == GTWFSSOSessionData::kGET) {
        st = buildFormArguments(session, record, &form);
        if (st == 0)
            st = static_cast<int>(request.setQuery(sref(form)));
        if (st == 0)
            st = static_cast<int>(request.setMethod(GTWStringRef("GET")));
        if (st == 0)
            GTW_TRACE(trace(), 2, "Submitting GET form to %s\n", uri.c_str());
    } else if (st == 0 && record.method() == GTWFSSOSessionData::kPOST) {
        st = buildFormArguments(session, record, &form);
        if (st == 0)
            st = static_cast<int>(request.setMethod(GTWStringRef("POST")));
        if (st == 0)
            st = static_cast<int>(request.setHeader(
                GTWStringRef("Content-Type"), GTWStringRef("application/x-www-form-urlencoded")));
        if (st == 0)
            st = static_cast<int>(
                request.setBody(GTWBuffer(form.data(), static_cast<int32_t>(form.size()))));
        if (st == 0)
            GTW_TRACE(trace(), 2, "Submitting POST form to %s\n", uri.c_str());
    } else if (st == 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kRedirectFailed,
                    gtw_std_string(virtualHostName()).c_str(), gtw_std_string(name()).c_str());
        st = kInvalid;
    }
    wipe(form);
    if (st == 0)
        st = static_cast<int>(request.setHeader(GTWStringRef("Referer"), sref(record.matchedURI())));
    return st;
}

int GTWFSSOPostAuthznModule::handlePostAuthzn(GTWProxyTransaction* transaction,
                                              GTWSessionRef* sessionRef,
                                              GTWProxyDecision* decision) {
    if (m_module == nullptr || sessionRef == nullptr || transaction == nullptr)
        return kInvalid;
    if (decision == nullptr || !decision->permitted())
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kInvalid;
    GTWProxyRequest& request = transaction->request();
    GTWStringRef uriRef;
    if (uint32_t st = request.getURI(&uriRef); st != 0)
        return static_cast<int>(st);
    const std::string uri = text(uriRef);
    GTWStringRef queryRef;
    const int queryStatus = static_cast<int>(request.getQuery(&queryRef));
    const bool hasQuery = queryStatus == 0;
    const std::string query = hasQuery ? text(queryRef) : std::string();

    const int key = m_module->sessionDataKey();
    auto* record = static_cast<GTWFSSOSessionData*>(session->getSessionData(key));
    int result = 0;
    if (record != nullptr && record->filter() == nullptr) {
        // Replicated from a server without this login page: nothing to submit it with.
        GTW_TRACE(trace(), 2, "Dropping fsso login without a filter for %s\n", uri.c_str());
        removeRecord(session, record);
        record = nullptr;
    }
    if (record != nullptr) {
        GTW_TRACE(trace(), 3, "checking query %s?%s\n", record->redirectQuery().c_str(),
                  hasMarker(query) ? "<marker>" : query.c_str());
        if (hasQuery && !record->redirectQuery().empty() && query == record->redirectQuery()) {
            GTW_TRACE(trace(), 3, "Handling redirect to %s\n", uri.c_str());
            const int st = submit(transaction, session, *record, uri);
            removeRecord(session, record);
            return st;
        }
        if (record->expiry() < m_module->now()) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kAbandoned,
                        gtw_std_string(virtualHostName()).c_str(), gtw_std_string(name()).c_str(),
                        uri.c_str(), record->redirectQuery().c_str());
            GTW_TRACE(trace(), 2, "Abandoning fsso login for %s?%s\n", uri.c_str(),
                      record->redirectQuery().c_str());
            removeRecord(session, record);
            result = queryStatus;
        } else {
            GTW_TRACE(trace(), 2, "Permitting parallel frameset request to URI %s\n",
                      uri.c_str());
            return queryStatus;
        }
    }
    if (hasQuery && hasMarker(query)) {
        GTW_TRACE(trace(), 3, "Rejecting unmatched redirection request %p %s\n",
                  static_cast<void*>(session), uri.c_str());
        return kInvalid;
    }
    const std::string url = query.empty() ? uri : uri + "?" + query;
    for (const auto& filter : m_module->filters()) {
        if (!filter->matchesLoginPage(url))
            continue;
        GTW_TRACE(trace(), 2, "Login page filter %s matched %s\n", filter->loginPage().c_str(),
                  uri.c_str());
        auto* made = static_cast<GTWFSSOSessionData*>(m_module->creator()->create());
        if (made == nullptr)
            return kNoMemory;
        made->matchedURI() = uri;
        int st = session->setSessionData(key, made, true);
        if (st != 0) {
            made->deleteMe();
            return st;
        }
        made->loadVyqData(session, filter.get());
        GTWStringRef id;
        st = session->getSessionID(id);
        if (st == 0) {
            GTW_TRACE(trace(), 2, "Setting capture response for %s\n", uri.c_str());
            st = static_cast<int>(transaction->response().captureResponse(id));
        }
        if (st == 0) {
            for (const char* h : {"If-Modified-Since", "If-Match", "If-None-Match", "If-Range",
                                  "If-Unmodified-Since"})
                request.removeHeader(GTWStringRef(h));
        }
        made->changed();
        return st;
    }
    return result;
}
