// "dynurl show" and "dynurl update" of the dynamic-URL module: the two per-host tasks and
// their help, built when the library loads, and each host's handlers. Both commands need the
// administration operation on the host's branch.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/proxy/module/modules/dynurl/dynurl_module.h"

namespace {

constexpr uint32_t kDenied = 0x35F02034;
constexpr uint32_t kNotMine = 0x35F02002;
constexpr uint32_t kUpdateUsage = 0x35F0244B;
constexpr uint32_t kUpdateHelpUsage = 0x35F0244C;
constexpr uint32_t kUpdateDescription = 0x35F0244D;
constexpr uint32_t kShowUsage = 0x35F02451;
constexpr uint32_t kShowHelpUsage = 0x35F02452;
constexpr uint32_t kShowDescription = 0x35F02453;
constexpr uint32_t kNotInitialized = 0x35F0244A;  // QLBIC1098W
constexpr uint32_t kUpdateDenied = 0x35F0244E;    // QLBIC1102W
constexpr uint32_t kUpdated = 0x35F0244F;         // QLBIC1103I
constexpr uint32_t kUpdateFailed = 0x35F02450;    // QLBIC1104W
constexpr uint32_t kShown = 0x35F02454;           // QLBIC1108I
constexpr uint32_t kShowDenied = 0x35F02455;      // QLBIC1109W
constexpr uint32_t kNoModule = 0x35F02457;        // QLBIC1111W

GTWAdminVirtualHostTask g_show(GTWStringRef("dynurl show [-vhost <vhost>]"), kShowUsage, true,
                               gtw_task_visible, -1);
GTWAdminVirtualHostTask g_update(GTWStringRef("dynurl update [-vhost <vhost>]"), kUpdateUsage,
                                 true, gtw_task_visible, -1);
GTWHelpTaskHandler g_helpShow(GTWStringRef("help dynurl show"), kShowUsage, kShowHelpUsage,
                              kShowDescription);
GTWHelpTaskHandler g_helpUpdate(GTWStringRef("help dynurl update"), kUpdateUsage,
                                kUpdateHelpUsage, kUpdateDescription);

// Sets the catalogue message, formatted in the caller's locale and ended by a line feed, as
// the result; nothing when it cannot be formatted.
template <class... A>
void result(azn_attrlist_h_t output, uint32_t id, const char* locale, A... args) {
    std::string text;
    if (GTWAdminTaskHandler::appendFormattedLocaleCatMsg(text, id, locale, args...) != 0)
        return;
    text += '\n';
    GTWAdminTaskHandler::setResults(text.c_str(), output);
}

uint32_t permitted(azn_creds_h_t creds, const std::string& branch) {
    return GTWAdminTaskHandler::checkPermission(creds, GTWStringRef(branch.c_str()),
                                                GTWStringRef(azn_operation_server_admin));
}

}  // namespace

GTWAdminVirtualHostTask& gtw_dynurl_show_task() { return g_show; }
GTWAdminVirtualHostTask& gtw_dynurl_update_task() { return g_update; }

std::string gtw_dynurl_time_text(time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t;
    if (gmtime_r(&when, &t) == nullptr)
        return "\n";
    char buf[64];
    snprintf(buf, sizeof buf, "%s %s%3d %02d:%02d:%02d %d\n", kDays[t.tm_wday], kMonths[t.tm_mon],
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return buf;
}

void GTWDynURLShowVirtualHostTaskHandler::setConfiguration(
    std::shared_ptr<const GTWDynURLMappings> mappings) {
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_snapshot = std::move(mappings);
}

uint32_t GTWDynURLShowVirtualHostTaskHandler::performTask(GTWAdminTaskArguments&,
                                                          azn_creds_h_t creds, const char* locale,
                                                          azn_attrlist_h_t,
                                                          azn_attrlist_h_t output) {
    const uint32_t check = permitted(creds, m_branch);
    if (check == kDenied) {
        result(output, kShowDenied, locale, m_vhostName.c_str());
        return 0;
    }
    if (check != 0)
        return 0;
    std::shared_ptr<const GTWDynURLMappings> snapshot;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        snapshot = m_snapshot;
    }
    if (snapshot == nullptr) {
        result(output, kNotInitialized, locale, m_vhostName.c_str());
        return 0;
    }
    std::string lines;
    for (const auto& [object, pattern] : snapshot->entries)
        lines += object + "\t" + pattern + "\n";
    std::string text;
    if (GTWAdminTaskHandler::appendFormattedLocaleCatMsg(
            text, kShown, locale, m_vhostName.c_str(), snapshot->configFile.c_str(),
            gtw_dynurl_time_text(snapshot->modifyTime).c_str(),
            gtw_dynurl_time_text(snapshot->accessTime).c_str(), lines.c_str()) == 0)
        GTWAdminTaskHandler::setResults(text.c_str(), output);
    return 0;
}

uint32_t GTWDynURLUpdateVirtualHostTaskHandler::performTask(GTWAdminTaskArguments&,
                                                            azn_creds_h_t creds,
                                                            const char* locale, azn_attrlist_h_t,
                                                            azn_attrlist_h_t output) {
    if (permitted(creds, m_branch) != 0) {
        result(output, kUpdateDenied, locale, m_vhostName.c_str());
        return 0;
    }
    if (m_module == nullptr) {
        result(output, kUpdateFailed, locale, m_vhostName.c_str());
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kNoModule, m_vhostName.c_str());
        return 0;
    }
    // A failed update is the command's failure too, not only its text.
    const int rc = m_module->reloadConfiguration();
    result(output, rc == 0 ? kUpdated : kUpdateFailed, locale, m_vhostName.c_str());
    return static_cast<uint32_t>(rc);
}

bool gtw_dynurl_below(std::string_view name, std::string_view parent) {
    if (parent.empty() || name.size() <= parent.size() || name.compare(0, parent.size(), parent) != 0)
        return false;
    return parent.back() == '/' || (name[parent.size()] == '/' && name.size() > parent.size() + 1);
}

void GTWDynURLObjectspaceTaskHandler::setObjects(const std::string& branch,
                                                 const GTWDynURLMappings& mappings) {
    std::vector<std::string> objects;
    for (const auto& entry : mappings.entries) {
        std::string full = branch + entry.first;
        if (std::find(objects.begin(), objects.end(), full) == objects.end())
            objects.push_back(std::move(full));
    }
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_objects = std::move(objects);
}

int GTWDynURLObjectspaceTaskHandler::showObject(azn_creds_h_t, const GTWStringRef& nameRef,
                                                GTWObjectspaceEntry& entry) {
    const std::string_view wanted(nameRef.getData() != nullptr ? nameRef.getData() : "",
                                  static_cast<size_t>(nameRef.getLen()));
    bool equal = false, below = false;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        for (const std::string& object : m_objects) {
            equal = equal || object == wanted;
            below = below || gtw_dynurl_below(object, wanted);
            if (equal && below)
                break;
        }
    }
    if (!equal && !below)
        return static_cast<int>(kNotMine);
    const GTWObjectspaceEntry::objectTypes type =
        equal && below ? GTWObjectspaceEntry::GTW_OBJ_FILE_DIRECTORY
                       : equal ? GTWObjectspaceEntry::GTW_OBJ_FILE
                               : GTWObjectspaceEntry::GTW_OBJ_DIRECTORY;
    return static_cast<int>(entry.set(nameRef, nameRef, type, true, name()));
}

int GTWDynURLObjectspaceTaskHandler::listObjects(azn_creds_h_t, const GTWStringRef& containerRef,
                                                 GTWObjectspaceEntries& entries) {
    const std::string container(containerRef.getData() != nullptr ? containerRef.getData() : "",
                                static_cast<size_t>(containerRef.getLen()));
    if (container.empty())
        return 0;
    std::shared_lock<std::shared_mutex> g(m_lock);
    for (const std::string& object : m_objects) {
        if (!gtw_dynurl_below(object, container))
            continue;
        size_t start = container.size();
        if (container.back() != '/')
            ++start;  // past the "/" after the container
        const size_t slash = object.find('/', start);
        const bool leaf = slash == std::string::npos;
        const std::string child = leaf ? object : object.substr(0, slash);
        const auto kind = leaf ? GTWObjectspaceEntry::GTW_OBJ_FILE
                               : GTWObjectspaceEntry::GTW_OBJ_DIRECTORY;
        const GTWStringRef ref(child.c_str(), static_cast<int32_t>(child.size()), true);
        if (GTWObjectspaceEntry* found = entries.find(ref)) {
            const auto had = found->getType(name());
            uint32_t st = 0;
            if (had == GTWObjectspaceEntry::GTW_OBJ_NONE)
                st = found->set(ref, ref, kind, true, name());
            else if (had != kind && had != GTWObjectspaceEntry::GTW_OBJ_FILE_DIRECTORY)
                st = found->changeType(GTWObjectspaceEntry::GTW_OBJ_FILE_DIRECTORY, name());
            if (st != 0)
                return static_cast<int>(st);
            continue;
        }
        auto made = std::make_unique<GTWObjectspaceEntry>(ref, ref, kind, true, name());
        if (uint32_t st = entries.insert(std::move(made)); st != 0)
            return static_cast<int>(st);
    }
    return 0;
}
