/*
 * Ends sessions on an administrator's command, either the one a typed id names or those of a user.
 * Each init stores the virtual host list that performTask needs to find a session's host and its
 * branch; without the list no session is ended. The single form locates the session, checks
 * permission and ends it before unlocking it. The form for a user works in two passes, collecting
 * ids while it walks the session table and then locating and ending each, and builds its reply
 * from the counts and the denied hosts.
 */
#include "webplugin/proxy/admin/tasks/session_tasks.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "webplugin/config_mgr/config_data.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "serviceability/base/gtw_printf.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/proxy/admin/tasks/session_id.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"

namespace {

constexpr uint32_t kNotAvailable = 0x35F02002;
constexpr uint32_t kNoMemory = 0x35F0200C;
constexpr uint32_t kNotEndedLine = 0x35F02552;
constexpr uint32_t kDeniedHosts = 0x35F023E9;
constexpr uint32_t kCountLine = 0x35F023EA;
constexpr uint32_t kMissingValue = 0x35F020DD;

const GTWStringRef& serverAdmin() {
    static const GTWStringRef op(azn_operation_server_admin);
    return op;
}

}  // namespace

// ---- terminate session ------------------------------------------------------------------

GTWTerminateSessionTaskHandler::GTWTerminateSessionTaskHandler(const GTWStringRef& command,
                                                               int usage,
                                                               gtw_task_hiding_level level)
    : GTWAdminTaskHandler(command, usage, level) {}

uint32_t GTWTerminateSessionTaskHandler::init(GTWAdminTaskManager* manager) {
    m_hosts = manager->virtualHostList();
    if (uint32_t st = useUsageParser()) {
        return st;
    }
    // [ksweb-plugins] use-uri-encoded-session-id: whether ids arrive percent-encoded (true).
    GTWConfigMgr* config = manager->configMgr();
    // Without a configuration the member keeps its default, so ids are percent-decoded.
    if (config == nullptr) {
        return 0;
    }
    static const char kStanza[] = "ksweb-plugins";
    static const char kKey[] = "use-uri-encoded-session-id";
    char** values = nullptr;
    // A missing entry is no failure: the default stays, the warning names it, and init succeeds.
    // The values are released on this path too, since the load may have returned some.
    if (GTWConfigMgr::loadEntryIgnoreCommas(config, kStanza, nullptr, kKey, &values, 0, 1) != 1 ||
        values == nullptr || values[0] == nullptr) {
        GTWConfigMgr::releaseEntryData(values);
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_WARNING, kMissingValue, kKey, kStanza,
                    config->getFileName().getData() != nullptr ? config->getFileName().getData() : "",
                    GTWConfigBoolean::toString(true));
        return 0;
    }
    GTWConfigBoolean value;
    // The text is parsed before the values are released, because it lies in that array. Unlike a
    // missing entry, a value that does not parse makes init fail.
    uint32_t st = value.setValue(GTWStringRef(values[0]));
    GTWConfigMgr::releaseEntryData(values);
    if (st == 0) {
        m_uriEncoded = value.getValue();
    }
    return st;
}

uint32_t GTWTerminateSessionTaskHandler::performTask(GTWAdminTaskArguments& args,
                                                     azn_creds_h_t creds, const char*,
                                                     azn_attrlist_h_t, azn_attrlist_h_t) {
    GTWStringRef typed;
    // Words count from zero: in "terminate session X", X is word 2.
    if (uint32_t st = args.getToken(2, &typed)) {
        return st;
    }
    std::string key;
    if (uint32_t st = gtw_admin_session_key(typed, m_uriEncoded, gtw_get_azn_server_name(), &key)) {
        return st;
    }
    GTWSession* session = nullptr;
    if (int st = GTWSession::locateSession(
            GTWStringRef(key.data(), static_cast<int32_t>(key.size()), false), &session)) {
        return static_cast<uint32_t>(st);
    }
    if (session == nullptr) {
        return kNoSession;
    }
    // This start value is also the answer for a session whose virtual host cannot be found, so
    // such a session is neither checked nor ended.
    uint32_t status = kNoSession;
    GTWVirtualHost* host = m_hosts != nullptr ? m_hosts->getAt(session->getVHostIndex()) : nullptr;
    if (host != nullptr) {
        status = checkPermission(creds, host->getBranch(), serverAdmin());
        if (status == 0) {
            // A session that may not be ended (a switched user's), or that the session
            // management server did not end, stays: say so.
            status = session->terminated() ? kNoSession
                                           : static_cast<uint32_t>(session->terminateByAdmin());
        }
    }
    // The located session has to be unlocked on every path past the null check. That is why a
    // refused permission is kept in status instead of being returned at once.
    session->unlock();
    return status;
}

// ---- terminate all_sessions -------------------------------------------------------------

GTWTerminateAllSessionsTaskHandler::GTWTerminateAllSessionsTaskHandler(
    const GTWStringRef& command, int usage, gtw_task_hiding_level level)
    : GTWAdminTaskHandler(command, usage, level) {}

uint32_t GTWTerminateAllSessionsTaskHandler::init(GTWAdminTaskManager* manager) {
    m_hosts = manager->virtualHostList();
    return useUsageParser();
}

uint32_t GTWTerminateAllSessionsTaskHandler::performTask(GTWAdminTaskArguments& args,
                                                         azn_creds_h_t creds, const char* locale,
                                                         azn_attrlist_h_t,
                                                         azn_attrlist_h_t output) {
    GTWStringRef user;
    args.getToken(2, &user);
    if (m_hosts == nullptr) {
        return kNoSuchHost;
    }
    // The permission answer is remembered per virtual host index. A host is therefore checked once
    // however many sessions the user has there, and a denied host is listed once.
    enum State : uint8_t { unchecked, denied, permitted };
    int onlyHost = -1;
    std::vector<State> states;
    GTWStringRef wanted;
    static const GTWStringRef vhostOption("-vhost");
    // Three outcomes are told apart: 0 limits the command to the named host, kNotAvailable means
    // the option was not given and sessions of all hosts are considered, and anything else is
    // returned. With a named host a denial ends the command; without one, denied hosts are only
    // listed and the others go on.
    uint32_t st = args.getOption(vhostOption, &wanted);
    if (st == 0) {
        int index = 0;
        // The position is counted along because sessions refer to their host by index, and the
        // walk below compares that index with onlyHost.
        for (auto it = m_hosts->begin(); !it.atEnd(); ++it, ++index) {
            if ((*it)->getName().compare(wanted) == 0) {
                onlyHost = index;
                break;
            }
        }
        if (onlyHost < 0) {
            return kNoSuchHost;
        }
        if (uint32_t denial = checkPermission(creds, m_hosts->getAt(onlyHost)->getBranch(),
                                              serverAdmin())) {
            return denial;
        }
    } else if (st == kNotAvailable) {
        states.assign(m_hosts->entries(), unchecked);
    } else {
        return st;
    }

    // The sessions to end are chosen under the table's iteration and ended after it, each
    // found again by its id: an end may wait for the session management server.
    std::vector<std::string> chosen;
    std::string deniedList;
    GTWSession* session = nullptr;
    uint32_t status = static_cast<uint32_t>(GTWSession::getFirstSession(&session, false));
    while (status == 0 && session != nullptr) {
        const int index = session->getVHostIndex();
        // The user is matched before any permission check, so only hosts where that user has a
        // session are checked or listed as denied. With sessions on hosts 0 and 2 of three, host 1
        // stays unchecked.
        bool take = !session->isUnauthCred() && !session->terminated() &&
                    session->userName().compare(user) == 0;
        if (take && onlyHost >= 0) {
            take = index == onlyHost;
        } else if (take) {
            GTWVirtualHost* host = m_hosts->getAt(index);
            if (host == nullptr || index < 0 || static_cast<size_t>(index) >= states.size()) {
                take = false;
            } else {
                if (states[static_cast<size_t>(index)] == unchecked) {
                    uint32_t check = checkPermission(creds, host->getBranch(), serverAdmin());
                    if (check == 0) {
                        states[static_cast<size_t>(index)] = permitted;
                    } else if (check == GTW_S_ACCESS_DENIED) {
                        states[static_cast<size_t>(index)] = denied;
                        GTWStringRef name = host->getName();
                        deniedList += '\t';
                        deniedList.append(name.getData(), static_cast<size_t>(name.getLen()));
                        deniedList += '\n';
                    } else {
                        // A failure other than a denial stops the walk. The sessions chosen so far
                        // are still ended below, and this status is what the task returns.
                        status = check;
                        break;
                    }
                }
                take = states[static_cast<size_t>(index)] == permitted;
            }
        }
        GTWStringRef id;
        // The id is copied into a string of its own, because the session may be gone by the time
        // the second pass looks for it.
        if (take && session->getSessionID(id) == 0 && id.getLen() > 0) {
            chosen.emplace_back(id.getData(), static_cast<size_t>(id.getLen()));
        }
        status = static_cast<uint32_t>(GTWSession::getNextSession(&session));
    }
    // Reached after the break as well, so the iteration is closed on every path before the second
    // pass locates sessions.
    GTWSession::iteratorDone();
    // kNotAvailable is taken as the end of the walk or an empty table, not as an error.
    if (status == kNotAvailable) {
        status = 0;
    }
    int count = 0;
    int notEnded = 0;
    for (const std::string& id : chosen) {
        GTWSession* found = nullptr;
        if (GTWSession::locateSession(
                GTWStringRef(id.data(), static_cast<int32_t>(id.size()), false), &found) != 0 ||
            found == nullptr) {
            continue;  // ended meanwhile
        }
        // The session may have been terminated between the two passes; it then counts neither as
        // ended nor as not ended.
        if (!found->terminated()) {
            if (found->terminateByAdmin() == 0) {
                ++count;
            } else {
                ++notEnded;
            }
        }
        found->unlock();
    }

    std::string reply;
    // The count lines: sessions ended, and those the session management server did not end.
    for (const auto& [code, n] :
         {std::pair{kCountLine, count}, std::pair{kNotEndedLine, notEnded}}) {
        // A zero count gives no line. With three sessions ended and one not, the reply has both
        // lines and the status becomes GTW_S_SESSION_NOT_ENDED.
        if (n == 0) {
            continue;
        }
        // The formatted line belongs to this loop and goes back through gtwmsg_free. If it cannot
        // be made, the task returns without a reply although sessions may already have been ended.
        char* line = gtwmsg_utf8_locale_sprintf(code, locale, n);
        if (line == nullptr) {
            return status != 0 ? status : kNoMemory;
        }
        reply += line;
        gtwmsg_free(line);
    }
    if (notEnded > 0 && status == 0) {
        status = GTW_S_SESSION_NOT_ENDED;
    }
    if (!deniedList.empty()) {
        uint32_t lookup = appendLocaleCatMsg(reply, kDeniedHosts, locale);
        if (status == 0) {
            status = lookup;
        }
        if (status == 0) {
            reply += deniedList;
        }
    } else if (count == 0 && status == 0) {
        // Reached only when no host was denied. A user whose sessions are all on denied hosts gets
        // the list of those hosts instead of this status.
        status = kNotLoggedIn;
    }
    if (!reply.empty()) {
        uint32_t added = setResults(reply.c_str(), output);
        // A failure of the walk stays the task's status.
        if (status == 0) {
            status = added;
        }
    }
    return status;
}
