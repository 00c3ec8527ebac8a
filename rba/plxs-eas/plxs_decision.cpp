// One access decision of the risk-based service: the optional pass through the runtime's own
// policy, the XACML request to the decision point through the cluster, and the answer turned
// into a permission with, where needed, a step-up level, a redirect or a 502 response in the
// permission information. Any failure to ask or to hear the decision point denies.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rba/plxs-eas/plxs_eas.h"

namespace {

// Shares its index with PLXSModule::responseBodies_, so a new code needs a body slot at the same
// position. Index 0 is the one used when no answer can be had.
constexpr uint32_t kResponseCodes[] = {502};

const char* permission_name(int32_t p) {
    switch (p) {
        case AZN_C_PERMITTED: return "AZN_C_PERMITTED";
        case AZN_C_NOT_PERMITTED: return "AZN_C_NOT_PERMITTED";
        case AZN_C_INDIFFERENT: return "AZN_C_INDIFFERENT";
        // An unknown value gives null, and plxs_decision then leaves the native decision out of
        // the event record.
        default: return nullptr;
    }
}

// The permission information to write into: a valid list, else a new one.
azn_status_t perminfo_list(azn_attrlist_h_t* permInfo) {
    // A handle that fails the check is reset first, so that the creation below runs. A valid list
    // is kept with its entries, and repeated calls within one decision go on adding to the same
    // list.
    if (!azn_util_handle_is_valid(*permInfo)) {
        *permInfo = AZN_C_INVALID_HANDLE;
    }
    if (*permInfo == AZN_C_INVALID_HANDLE) {
        azn_status_t st = azn_attrlist_create(permInfo);
        if (st != 0) {
            return azn_error_major(st);
        }
    }
    return 0;
}

}  // namespace

// For "/web/host/docs/a.html" the search starts after the first character, finds the slash before
// "host", then the one before "docs", and returns "/docs/a.html". "/web/host" has no second slash
// to find and gives "/", as do null and empty names.
std::string plxs_resource_without_prefix(const char* object) {
    if (object == nullptr || object[0] == '\0') {
        return "/";
    }
    const char* first = strchr(object + 1, '/');
    const char* second = first != nullptr ? strchr(first + 1, '/') : nullptr;
    return second != nullptr ? std::string(second) : std::string("/");
}

int PLXSModule::getInheritedPOP(azn_attrlist_h_t appContext, std::string* pop) {
    // Folds the different failure codes of the lookup (no key, no values, unreadable) into a
    // single 1.
    return getAttrlistFirstValue(appContext, AZN_EAS_POP_ATTACHMENT_ATTRIBUTE, pop) == 0 ? 0 : 1;
}

// Returns 0 with *policyId set. Any other result leaves *policyId untouched, and authorize then
// uses the server name.
int PLXSModule::findPolicyID(azn_attrlist_h_t appContext, std::string* policyId,
                             std::string* pop) {
    // Read before any early return, because authorize puts the POP into the request whichever
    // policy id is chosen.
    bool havePop = getInheritedPOP(appContext, pop) == 0;
    if (!contextIdSet_) {
        PLXS_TRACE(5, "%s: User didn't set the context-id in the plxs-eas stanza of the "
                   "vexgardd.conf file", "findPolicyID");
        return 1;
    }
    // Two context-id texts are reserved words that select a source for the id; any other text is
    // itself the policy id.
    if (contextId_ == "context-server-name") {
        *policyId = serverName_;
        return 0;
    }
    if (contextId_ == "context-inherited-pop") {
        if (specialEasConfigured_ && havePop) {
            *policyId = *pop;
            return 0;
        }
        if (specialEasConfigured_) {
            PLXS_TRACE(1,
                       "%s:   ERROR: Using context-id of inerited POP, have special-eas configured "
                       "but we couldn't find inherited POP in the appContext.  Will fall back to "
                       "the Vexgard instance name.",
                       "findPolicyID");
            // Needs special-eas configured and no POP in the context. Without special-eas the code
            // below prints a message and picks the server name itself, so the two cases reach the
            // same id by different routes.
            return 2;
        }
        plxs_print_message(PLXS_MSG_SPECIAL_EAS);
        *policyId = serverName_;
        return 0;
    }
    *policyId = contextId_;
    return 0;
}

int PLXSModule::haveObligationURL(const std::string& obligation, std::string* url) {
    const PLXSConfig* cfg = plxs_config();
    // Without tables the answer is the same as for an obligation that has no URL.
    return cfg != nullptr ? cfg->getObligationURL(obligation, url) : 1;
}

// Takes the first credential entry of that name. It throws when there is none, or when
// plxs_strtoul rejects the value; authorize catches both and denies.
uint32_t PLXSModule::getCurrentAuthLevel(const PLXSData& data) {
    for (const auto& [name, value] : data.credentials()) {
        if (name == KSAZN_AUTHENTICATION_LEVEL) {
            return plxs_strtoul(value.c_str());
        }
    }
    throw AuthenticationLevelMissingException(
        "Authentication level missing in credential structure");
}

// Fills the permission information with a complete HTTP answer. It does not touch the permission,
// so the caller sets that first. The index must be valid for both kResponseCodes and
// responseBodies_.
uint32_t PLXSModule::constructResponse(int index, azn_attrlist_h_t* permInfo) {
    if (permInfo == nullptr) {
        return PLXS_S_NO_PERMINFO;
    }
    azn_status_t st = perminfo_list(permInfo);
    if (st != 0) {
        return static_cast<uint32_t>(st);
    }
    // Each entry is added only if the one before it succeeded, so st holds the first failure at
    // the end.
    st = azn_attrlist_add_entry_ulong(*permInfo, "HTTP_RESPONSE_CODE", kResponseCodes[index]);
    if (st == 0) {
        // A body that was never loaded is sent as an empty text, so the entry is present either
        // way.
        const char* body = responseBodies_[index];
        st = azn_attrlist_add_entry(*permInfo, "HTTP_RESPONSE_BODY", body != nullptr ? body : "");
    }
    if (st == 0) {
        st = azn_attrlist_add_entry(*permInfo, "HTTP_RESPONSE_HEADERS", "content-type: text/html");
    }
    return st != 0 ? azn_error_major(st) : 0;
}

// Returns 0 when the redirect is complete, else 1 to 3 for the step that failed. *permission is
// written only on success, so the caller must set the denial itself after a failure.
int redirectToObligationURL(const std::string& url, const PLXSResponse& response,
                            int32_t* permission, azn_attrlist_h_t* permInfo) {
    std::string location = "location: " + url;
    const char* trans = response.getTransID();
    if (trans != nullptr && trans[0] != '\0') {
        std::string query = std::string("TransactionId=") + trans;
        size_t q = location.find('?');
        if (q == std::string::npos) {
            location += "?" + query;
        } else {
            // The transaction id goes in front of an existing query: with id T7, "/step?x=1"
            // becomes "/step?TransactionId=T7&x=1", while "/step" becomes
            // "/step?TransactionId=T7".
            location = location.substr(0, q + 1) + query + "&" + location.substr(q + 1);
        }
    }
    if (perminfo_list(permInfo) != 0) {
        return 1;
    }
    azn_status_t st = azn_attrlist_add_entry(*permInfo, "HTTP_RESPONSE_HEADERS", location.c_str());
    if (st != 0) {
        PLXS_TRACE(1, "%s: ERROR: failed[%lu] adding the %s attr", "redirectToObligationURL",
                   static_cast<unsigned long>(st), "HTTP_RESPONSE_HEADERS");
        return 1;
    }
    st = azn_attrlist_add_entry_ulong(*permInfo, "HTTP_RESPONSE_CODE", 302);
    if (st != 0) {
        PLXS_TRACE(1, "%s: ERROR: failed[%lu] adding the %s attr", "redirectToObligationURL",
                   static_cast<unsigned long>(st), "HTTP_RESPONSE_CODE");
        return 2;
    }
    st = azn_attrlist_add_entry_ulong(*permInfo, "SAVE_POST_AUTH_REQ", 1);
    if (st != 0) {
        PLXS_TRACE(1, "%s: ERROR: failed[%lu] adding the %s attr", "redirectToObligationURL",
                   static_cast<unsigned long>(st), "SAVE_POST_AUTH_REQ");
        return 3;
    }
    *permission = AZN_C_NOT_PERMITTED;
    return 0;
}

// A denial is a normal result: it returns 0 with *permission set. A nonzero return is a failure,
// and on the early ones *permission has not been written, so the status must be looked at first.
// events may be null; every use is guarded.
uint32_t PLXSModule::authorize(azn_creds_h_t creds, azn_attrlist_h_t appContext,
                               const char* object, const char* operation, int32_t* permission,
                               azn_attrlist_h_t* permInfo, PLXSEventMap* events) {
    static constexpr char kFn[] = "PLXSModule::authorize";
    if (events != nullptr) {
        // emplace does not overwrite, so an entry already in the map under one of these keys
        // stays.
        events->emplace("server-name", serverName_);
    }
    if (permission == nullptr) {
        return static_cast<uint32_t>(azn_util_errcode(AZN_S_INVALID_OUTPUT_PARAM, 0));
    }
    if (permInfo == nullptr) {
        PLXS_TRACE(9, "permission_info is NULL");
        return PLXS_S_NO_PERMINFO;
    }
    azn_status_t st = perminfo_list(permInfo);
    if (st != 0) {
        return static_cast<uint32_t>(st);
    }
    trc_azn_attr_list("app_context", appContext);
    trc_azn_attr_list("permission_info", *permInfo);
    azn_attrlist_h_t credList = AZN_C_INVALID_HANDLE;
    // The credential's attributes come as a list owned by this function. loadData reads it into
    // data, and it is deleted on both the normal and the exception path.
    st = rba_retrieve_kqcred_attrs(&credList, creds);
    if (st != 0) {
        return static_cast<uint32_t>(azn_util_errcode(1, static_cast<uint32_t>(st)));
    }
    PLXSData data;
    try {
        data.loadData(credList, appContext);
    } catch (...) {
        // Frees the list before passing the exception on; plxs_decision catches it if it is one of
        // the service's own types.
        azn_attrlist_delete(&credList);
        throw;
    }
    if (azn_attrlist_delete(&credList) != 0) {
        PLXS_TRACE(5, "Could not free up memory for creds_attrlist");
    }
    std::string policyId;
    std::string inheritedPop;
    if (findPolicyID(appContext, &policyId, &inheritedPop) != 0) {
        policyId = serverName_;
        PLXS_TRACE(5, "Using Policy ID[%s] of vexgard instance name", policyId.c_str());
    }
    std::string resource = plxs_resource_without_prefix(object);
    std::string op = operation != nullptr ? operation : "";
    // Exactly one letter is matched, so "r" gives "read", but "rw", an empty text and a null
    // operation all give "unknown".
    const char* action = op == "r" ? "read" : op == "w" ? "write" : op == "x" ? "execute" : "unknown";
    PLXSRequest request(policyId, serverVersion_, serverName_, resource, action, inheritedPop);
    if (request.formatRequest(data, events, useRealClientIP_ != 0, provideOldIds_ != 0) != 0) {
        // A request that cannot be completed is answered as a decision point that cannot be
        // reached: denied, with the 502 response.
        PLXS_TRACE(1, "%s: the XACML request could not be completed", kFn);
        *permission = AZN_C_NOT_PERMITTED;
        return constructResponse(0, permInfo);
    }
    PLXSServiceCall call("EvaluatePLXSRequest", true, nullptr, &plxs_trace());
    VRWSOAPHandleRef ref;
    PLXSAnyContent* answer = nullptr;
    uint32_t callStatus = call.execute(cluster_, &ref, nullptr, request.getContent(), &answer);
    // Both tests are needed: execute can report success with a null answer, because
    // PLXSServiceCall::soapCall returns 0 after a SOAP fault.
    if (callStatus != 0 || answer == nullptr) {
        if (plxs_trace_on(6)) {
            PLXS_TRACE(6, "Could not communicate with PLXS.");
        }
        plxs_eas_cleanup(&answer);
        // The handle is given back on this path as well as after a good answer.
        ref.giveBack();
        *permission = AZN_C_NOT_PERMITTED;
        return constructResponse(0, permInfo);
    }
    PLXSResponse response;
    // parse must run before the answer is freed. The response keeps its own strings, so the
    // obligation and transaction id stay usable afterwards.
    response.parse(answer);
    plxs_eas_cleanup(&answer);
    ref.giveBack();
    if (events != nullptr) {
        events->emplace("pdp-decision", response.getDecision());
    }
    const char* obligation = response.getObligationID();
    PLXS_TRACE(9, "%s: Returned obligation from plxsResponse [%s]\n", kFn,
               obligation != nullptr ? obligation : "NULL");
    // An obligation settles the outcome: every path in this block returns, and isPermitted is
    // consulted only when there was no obligation.
    if (obligation != nullptr) {
        if (events != nullptr) {
            events->emplace("pdp-obligation", obligation);
        }
        std::string url;
        // A URL mapping wins over a level mapping, so for an obligation that has both, the levels
        // are not compared.
        if (haveObligationURL(obligation, &url) == 0) {
            PLXS_TRACE(5, "%s: Found an obligation to URL[%s] mapping", kFn, url.c_str());
            int r = redirectToObligationURL(url, response, permission, permInfo);
            if (r != 0) {
                PLXS_TRACE(5, "%s: Setup for redirect failed [%d]", kFn, r);
                *permission = AZN_C_NOT_PERMITTED;
            } else {
                PLXS_TRACE(5, "%s: All set for redirect", kFn);
            }
            return 0;
        }
        uint32_t required = 0;
        uint32_t current = 0;
        try {
            const PLXSConfig* cfg = plxs_config();
            if (cfg == nullptr) {
                // Thrown to share the handler below, so having no tables ends like having no level
                // for the obligation: denied, with status 0.
                throw AuthenticationLevelMissingException("no configuration");
            }
            required = cfg->getAuthenticationLevel(obligation);
        } catch (const AuthenticationLevelMissingException&) {
            PLXS_TRACE(9, "Error getting level corresponding to obligation: %s", obligation);
            *permission = AZN_C_NOT_PERMITTED;
            return 0;
        }
        try {
            // The base class is caught here because two types can arrive: a missing level and a
            // level text that does not convert.
            current = getCurrentAuthLevel(data);
        } catch (const PLXSException& e) {
            PLXS_TRACE(9, "Exception thrown: %s", e.what());
            *permission = AZN_C_NOT_PERMITTED;
            return 0;
        }
        PLXS_TRACE(5, "The user is currently authenticated at level %d", static_cast<int>(current));
        // With a required level of 2, a user at 2 or 3 is permitted, while a user at 1 is refused
        // and level 2 is added to the permission information for the step-up.
        if (current >= required) {
            PLXS_TRACE(5,
                       "The user has successfully authenticated with the Obligation, since the "
                       "current authentication level matches the one that the user has to step "
                       "up to");
            *permission = AZN_C_PERMITTED;
        } else {
            // Below the required level: refused, with the level to step up to.
            PLXS_TRACE(5, "User is not currently at requested step-up level.Requesting a step-up...");
            azn_attrlist_add_entry_ulong(*permInfo, azn_perminfo_stepup_level, required);
            if (events != nullptr) {
                events->emplace("stepup-level", std::to_string(required));
            }
            *permission = AZN_C_NOT_PERMITTED;
        }
        return 0;
    }
    if (response.isPermitted()) {
        PLXS_TRACE(5, "PDP says \"Permit\"!");
        *permission = AZN_C_PERMITTED;
    } else {
        PLXS_TRACE(5, "PDP says \"Deny\". Denying...");
        *permission = AZN_C_NOT_PERMITTED;
    }
    return 0;
}

// Runs the native policy first when configured, then authorize. The native decision can lead the
// runtime to call this service again for the same request, so a marker in the application context
// tells the inner call from the outer one.
azn_status_t plxs_decision(azn_creds_h_t creds, const char* object, const char* operation,
                           azn_attrlist_h_t appContext, int32_t* permission,
                           azn_attrlist_h_t* permInfo, PLXSEventMap* events) {
    PLXSModule& module = plxs_module();
    try {
        if (module.applyNativePolicy_ != 0) {
            std::string marker;
            uint32_t count = 0;
            // With no context there can be no marker, so that case is given the same status as a
            // lookup that finds nothing.
            azn_status_t st = appContext != AZN_C_INVALID_HANDLE
                                  ? azn_attrlist_name_get_num(appContext, PLXS_CALLER_MARKER, &count)
                                  : azn_util_errcode(AZN_S_ATTR_NOT_FOUND, 0);
            if (st == 0 && count > 0) {
                PLXS_TRACE(5, "EAS called the second time .. returning INDIFFERENT.");
                // Answering INDIFFERENT leaves the inner decision to the native policy and ends
                // the recursion here.
                if (permission != nullptr) {
                    *permission = AZN_C_INDIFFERENT;
                }
                return 0;
            }
            // Not finding the marker is the normal outer call; any other lookup failure ends the
            // decision.
            if (st != 0 && azn_error_major(st) != AZN_S_ATTR_NOT_FOUND) {
                PLXS_TRACE(1, "Problem retrieving custom attribute denoting the caller.");
                return st;
            }
            azn_attrlist_h_t ctx = appContext;
            bool own = false;
            // The marker needs a list to live in, so one is made when the caller gave none. It
            // stays in the local ctx, is deleted below, and appContext itself remains invalid for
            // authorize.
            if (ctx == AZN_C_INVALID_HANDLE) {
                st = azn_attrlist_create(&ctx);
                if (st != 0) {
                    return st;
                }
                own = true;
            }
            st = azn_attrlist_add_entry(ctx, PLXS_CALLER_MARKER, PLXS_CALLER_MARKER);
            if (st == 0) {
                st = azn_decision_access_allowed_ext(creds, object, operation, ctx, permission,
                                                     permInfo);
                if (st == 0) {
                    // Removed after a successful native decision, so that authorize, which reads
                    // the caller's context next, does not find the marker there.
                    st = azn_attrlist_delete_entry(ctx, PLXS_CALLER_MARKER);
                }
            }
            if (own) {
                azn_attrlist_delete(&ctx);
            }
            if (st != 0) {
                return st;
            }
            if (events != nullptr && permission != nullptr) {
                if (const char* n = permission_name(*permission)) {
                    events->emplace("ksx-policy-decision", n);
                }
            }
            // Only an explicit refusal stops here. Both PERMITTED and INDIFFERENT go on to the
            // decision point, which can still refuse what the native policy allowed.
            if (permission != nullptr && *permission == AZN_C_NOT_PERMITTED) {
                PLXS_TRACE(5, "KSX says not permitted. Returning with AZN_C_NOT_PERMITTED");
                return 0;
            }
            PLXS_TRACE(5, "KSX permission is permitted");
        }
        // authorize overwrites *permission, so after a success the native result survives only in
        // the event record.
        uint32_t r = module.authorize(creds, appContext, object, operation, permission, permInfo,
                                      events);
        if (r != 0) {
            return azn_util_errcode(1, r);
        }
    } catch (const PLXSException& e) {
        // Only the service's own exception types end here, as an error status; other exceptions
        // pass through to the caller.
        PLXS_TRACE(1, "Caught PLXSException: %s\n. Exiting...", e.what());
        plxs_print_message(PLXS_MSG_GENERAL_ERROR, e.what());
        return azn_util_errcode(1, 0);
    }
    return 0;
}

// ---- event records ------------------------------------------------------------------------

std::string plxs_event_record(const PLXSEventMap& events) {
    std::string text = "<plxs-event>\n";
    // The map is ordered by key, so the elements come out sorted by name and not in the order they
    // were added.
    for (const auto& [key, value] : events) {
        // Keys become element names: anything but a letter, digit, "-", "_" or "." is replaced.
        std::string name;
        for (char c : key) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
            name += ok ? c : '_';
        }
        // An element name must not start with a digit or a punctuation mark, so "x" is put in
        // front: the key "9 lives" first becomes "9_lives" and then "x9_lives".
        if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
            name = "x" + name;
        }
        text += "    <" + name + ">";
        PLXSRequest::replaceSpecialXMLChars(value, &text);
        text += "</" + name + ">\n";
    }
    text += "</plxs-event>\n";
    return text;
}

void plxs_write_event_record(const PLXSEventMap& events) {
    std::string text = plxs_event_record(events);
    uint32_t st = 0;
    VRAuditEvent ev = VRLogEventStart(plxs_audit_sink(), &st);
    // Without an event the record is dropped and the caller is not told; the function returns
    // nothing in either case.
    if (ev == nullptr) {
        return;
    }
    VRLogEventAddText(ev, text.c_str(), text.size(), &st);
    VRLogEventCommit(&ev, 0, &st);
}

std::string plxs_timestamp() {
    time_t now = time(nullptr);
    tm t{};
    // The reentrant form writes into the local t, so decisions running at the same time do not
    // share a buffer as they would with gmtime.
    gmtime_r(&now, &t);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted: a year of 99 and a month of
    // 0 print as "1999-01".
    snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d GMT", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}
