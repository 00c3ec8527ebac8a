// The tag/value module library (ksgtw-tag-value-module): attributes of the user's credential
// passed on to the application as request headers. The policy names them: each value of the
// extended attribute "HTTP-Tag-Value" of the virtual host's protected object is an attribute
// name (after the host's tag-value-prefix), "=" and a header name. The definitions are read
// from the policy for every permitted request, or kept in a cache that a thread of the module
// empties at a fixed interval.
//
// A header the policy defines is the module's alone: with remove-headers (the default) the
// browser's own header of that name (in any case) never reaches the application, whether the
// user has the attribute or not. A request whose definitions cannot be read fails, so that a
// browser's header is never let through for want of its name. Readers hold the definitions
// they use (a shared snapshot), so a refresh never empties them under a request.
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/modules/tag-value/tag_value_text.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

// Turns attributes of the user's credential into request headers, following definitions read from
// the policy. The module is set up in two steps: initialize() reads the configuration, then
// finalize() loads the first definitions and starts the refresh thread if caching is on. For a
// permitted request with a session, handlePostAuthzn() takes a snapshot of the definitions,
// removes the browser's headers of those names and adds one header per definition that has a
// value. The request threads and the refresh thread share the cached snapshot under m_cacheLock,
// and shutdown() stops the thread before it drops the cache.
GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

// Returned when the module has no part in the request: no permitted decision or no session. It
// also serves as the status without a configuration, and as the stand-by failure when an
// authorization error maps to 0.
constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
// Of the message codes here, the int ones are returned as statuses and the uint32_t ones go to the
// log, so one failure can have a code of each kind.
constexpr int kAlreadyInitialized = 0x35F0200F;  // QLBIC0015E
constexpr int kThreadFailed = 0x35F02140;        // QLBIC0320E
constexpr uint32_t kThreadFailedLog = 0x35F02141u;  // QLBIC0321E
constexpr int kNotConverted = 0x35F02470;        // QLBIC1136E
constexpr uint32_t kDefaulted = 0x35F020DFu;     // QLBIC0223W
constexpr uint32_t kMissingKey = 0x35F020DEu;    // QLBIC0222E
constexpr int kMissingKeyStatus = 0x35F020E0;    // QLBIC0224E
constexpr uint32_t kBadValue = 0x35F020DBu;      // QLBIC0219E
constexpr int kBadValueStatus = 0x35F020DC;      // QLBIC0220E
constexpr uint32_t kHeaderNotAdded = 0x35F020E3u;  // QLBIC0227E
constexpr char kDefinitions[] = "HTTP-Tag-Value";
// Goes to the log in place of an attribute name when the default value was sent; it is not a
// header value.
constexpr char kNoAttribute[] = "<none>";

using TagDefinitions = std::vector<GTWTagDefinition>;

// Only declares that the library can be reloaded; the work on requests is done by the
// post-authorization module below.
class GTWTagValueModule : public GTWModule {
  public:
    bool isReloadable() override { return true; }
};

class GTWTagValuePostAuthznModule : public GTWPostAuthznModule {
  public:
    // A std::thread destroyed while joinable ends the process, so the thread is stopped here as
    // well, in case shutdown() was not called.
    ~GTWTagValuePostAuthznModule() override { stopRefresh(); }

    // Reads and checks the settings without starting anything. The flag is set before the first
    // check, so a second call is turned away until shutdown() clears it, whatever the first one
    // returned.
    int initialize() override {
        if (m_initialized)
            return kAlreadyInitialized;
        m_initialized = true;
        GTWConfigMgr* config = configMgr();
        if (config == nullptr)
            return kNotMine;
        const std::string module = gtw_std_string(name());
        const std::string vhost = gtw_std_string(virtualHostName());
        auto* schema = new (std::nothrow) GTWConfigEntriesSchema(module.c_str());
        if (schema == nullptr)
            return kNoMemory;
        // The order is a contract: loadData() below fetches by position, so entry 1 here,
        // cache-refresh-interval, must match entry 1 of values, the interval. A new key has to be
        // added to both lists and to the loop's count.
        static const char* const kKeys[] = {"cache-definitions", "cache-refresh-interval",
                                            "use-utf8",          "use-uri-encoding",
                                            "remove-headers",    "default-header-value"};
        uint32_t st = 0;
        for (const char* key : kKeys)
            if (st == 0)
                st = schema->addEntry(module.c_str(), key, true, nullptr);
        if (st == 0)
            st = schema->setQualifier(vhost.c_str());
        int id = -1;
        if (st == 0)
            st = config->registerSchema(schema, &id, true);
        if (st != 0) {
            // The schema is deleted here only if it could not be set up or registered; once
            // registered it is left in place and read from below.
            delete schema;
            return static_cast<int>(st);
        }
        GTWConfigBoolean cache, utf8, uriEncoding, removeHeaders;
        GTWConfigInt interval;
        GTWConfigString defaultValue;
        GTWConfigData* values[] = {&cache, &interval, &utf8, &uriEncoding, &removeHeaders,
                                   &defaultValue};
        for (int i = 0; i < 6; ++i) {
            st = schema->loadData(values[i], i);
            // A key that is not in the file is no error: its value stays unset and the defaults
            // below apply.
            if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
                return static_cast<int>(st);
        }
        const std::string file = gtw_std_string(config->getFileName());
        // An absent flag counts as true. The warning is asked for with the two encoding flags,
        // while remove-headers takes its default silently.
        auto flag = [&](GTWConfigBoolean& value, const char* key, bool warn) {
            if (value.dataIsSet())
                return value.getValue();
            if (warn)
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kDefaulted, vhost.c_str(),
                            module.c_str(), key, module.c_str(), file.c_str(), "true");
            return true;
        };
        // Unlike the flags below, an absent cache-definitions means false, so the policy is read
        // for each request.
        m_cacheDefinitions = cache.dataIsSet() && cache.getValue();
        m_useUTF8 = flag(utf8, "use-utf8", true);
        m_useURIEncoding = flag(uriEncoding, "use-uri-encoding", true);
        m_removeHeaders = flag(removeHeaders, "remove-headers", false);
        // An empty default counts as none, so a user without the attribute then gets no header
        // instead of an empty one.
        m_hasDefault = defaultValue.dataIsSet() && defaultValue.getValue().getLen() > 0;
        if (m_hasDefault)
            m_defaultHeaderValue = gtw_std_string(defaultValue.getValue());

        const GTWVirtualHostConfig* host =
            getModule() != nullptr ? getModule()->virtualHostConfig() : nullptr;
        // The protected object whose extended attributes hold the definitions. Without a host
        // configuration it is built from the name, so the host www gives /KSWebGTW/www, and the
        // prefix stays empty.
        m_objectName = host != nullptr ? gtw_std_string(host->branch()) : "/KSWebGTW/" + vhost;
        m_prefix = host != nullptr ? gtw_std_string(host->tagValuePrefix()) : std::string();

        if (m_cacheDefinitions) {
            // The thread waits this long between refreshes: without a positive interval it
            // would spin.
            if (!interval.dataIsSet()) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMissingKey, vhost.c_str(),
                            module.c_str(), module.c_str(), file.c_str(), "cache-refresh-interval");
                return kMissingKeyStatus;
            }
            if (interval.getValue() <= 0) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kBadValue, module.c_str(),
                            file.c_str(), "cache-refresh-interval",
                            std::to_string(interval.getValue()).c_str());
                return kBadValueStatus;
            }
            m_refreshInterval = interval.getValue();
        }
        return 0;
    }

    // Loads the definitions ahead of the first request. A failed load does not keep the thread
    // from starting; its status is returned at the end, and later requests try the load again.
    int finalize() override {
        if (!m_cacheDefinitions)
            return 0;
        int status = 0;
        definitions(&status);
        try {
            // Cleared before the thread exists, so a start after an earlier shutdown() does not
            // end at once on the old stop request.
            m_stop = false;
            m_refreshThread = std::thread([this] { refreshLoop(); });
        } catch (const std::system_error& e) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kThreadFailedLog, e.what(),
                        e.code().value());
            return kThreadFailed;
        }
        return status;
    }

    int shutdown() override {
        m_initialized = false;
        // Must come before the lock below: stopRefresh() takes the same mutex, which is not
        // recursive, and the thread needs it to wake up and end.
        stopRefresh();
        std::lock_guard<std::mutex> guard(m_cacheLock);
        m_cache.reset();
        return 0;
    }

    // Works in the order snapshot, removal, addition. All the removals come before the first
    // addition, because removing a name later would also take away a header the module had just
    // added.
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision) override {
        GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
        if (decision == nullptr || !decision->permitted() || session == nullptr)
            return kNotMine;
        int status = 0;
        const std::shared_ptr<const TagDefinitions> defs = definitions(&status);
        // Without the definitions the names to remove are unknown, so the request fails if removal
        // is on, and also if caching is on. With both off it goes on without tag headers. The
        // return must stay ahead of the next test, since defs is null after a failure.
        if (status != 0)
            return m_removeHeaders || m_cacheDefinitions ? status : 0;
        if (defs->empty())
            return 0;
        GTWProxyRequest& request = transaction->request();
        if (m_removeHeaders) {
            for (size_t i = 0; i < defs->size(); ++i) {
                const std::string& header = (*defs)[i].header;
                bool seen = false;
                // Several definitions may name one header, so each name is removed once, at its
                // first place in the list. With X-Id, X-Role and x-id, the third is skipped
                // because case does not count.
                for (size_t j = 0; j < i && !seen; ++j)
                    seen = strcasecmp((*defs)[j].header.c_str(), header.c_str()) == 0;
                if (seen)
                    continue;
                if (uint32_t st = request.removeHeader(GTWStringRef(header.c_str())); st != 0)
                    return static_cast<int>(st);
            }
        }
        azn_attrlist_h_t subject = AZN_C_INVALID_HANDLE;
        // By now the removal is done, so with remove-headers on, a credential that gives no
        // attribute list still leaves none of the browser's values behind.
        if (azn_creds_get_attrlist_for_subject(session->getCredential(), 0, &subject) !=
            AZN_S_COMPLETE)
            return 0;
        const std::string user = gtw_std_string(session->userName());
        for (const GTWTagDefinition& def : *defs) {
            std::vector<std::string> values;
            // The prefix belongs to the credential's attribute and not to the header: with the
            // prefix p_ and the definition mail=X-Mail, p_mail is read and X-Mail is sent.
            const std::string attribute = m_prefix + def.attribute;
            readValues(subject, attribute, &values);
            // Empty means that the attribute is absent. An attribute holding an empty string still
            // counts as a value and does not bring in the default.
            if (values.empty()) {
                if (m_hasDefault)
                    status = addHeader(request, def.header, m_defaultHeaderValue, kNoAttribute, user);
            } else {
                status = addHeader(request, def.header, gtw_tag_value_join(values), attribute.c_str(), user);
            }
            // Leaves the loop rather than the method, so that the attribute list is still deleted
            // below. Running out of memory or a failed conversion ends up here; a header the
            // request refused does not.
            if (status != 0)
                break;
        }
        azn_attrlist_delete(&subject);
        return status;
    }

  private:
    // The definitions of the policy: the cached ones, or read now; *status the failure that
    // leaves none.
    std::shared_ptr<const TagDefinitions> definitions(int* status) {
        if (!m_cacheDefinitions)
            return fetch(status);
        {
            std::lock_guard<std::mutex> guard(m_cacheLock);
            if (m_cache)
                return m_cache;
        }
        // One reader loads; the others wait for its definitions.
        std::lock_guard<std::mutex> loading(m_loadLock);
        {
            std::lock_guard<std::mutex> guard(m_cacheLock);
            if (m_cache)
                return m_cache;
        }
        std::shared_ptr<const TagDefinitions> fresh = fetch(status);
        // A failure is not cached: the next reader, including one already waiting for m_loadLock,
        // tries the policy again.
        if (*status != 0)
            return fresh;
        std::lock_guard<std::mutex> guard(m_cacheLock);
        m_cache = fresh;
        return fresh;
    }

    // Asks the authorization service for the extended attributes of the protected object and keeps
    // the values that parse. On failure it returns null with a nonzero status, so the status must
    // be tested before the result is used.
    std::shared_ptr<const TagDefinitions> fetch(int* status) {
        *status = 0;
        auto defs = std::make_shared<TagDefinitions>();
        azn_attrlist_h_t app = AZN_C_INVALID_HANDLE, found = AZN_C_INVALID_HANDLE;
        azn_status_t st = azn_attrlist_create(&app);
        if (st == AZN_S_COMPLETE)
            st = azn_attrlist_add_entry(app, "OBJ", m_objectName.c_str());
        if (st == AZN_S_COMPLETE)
            st = azn_entitlement_get_entitlements(AZN_C_INVALID_HANDLE, KSAZN_ENT_EXT_ATTR, app,
                                                  &found);
        // Runs whether or not the steps above succeeded, so the input list is released on the
        // failure path too.
        azn_attrlist_delete(&app);
        if (st != AZN_S_COMPLETE) {
            *status = gtw_map_azn_status(st);
            if (*status == 0)
                *status = kNotMine;  // a failure stays one
            return nullptr;
        }
        uint32_t count = 0;
        // An object without the attribute is not a failure: the count becomes 0 and the result is
        // an empty list with status 0, which leaves requests unchanged.
        if (azn_attrlist_name_get_num(found, kDefinitions, &count) != AZN_S_COMPLETE)
            count = 0;
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t value = nullptr;
            if (azn_attrlist_get_entry_string_value(found, kDefinitions, i, &value) !=
                    AZN_S_COMPLETE ||
                value == nullptr)
                continue;
            GTWTagDefinition def;
            // A value that does not parse is dropped on its own, and the other definitions still
            // apply.
            if (gtw_tag_value_parse(value, &def))
                defs->push_back(std::move(def));
            azn_release_string(&value);
        }
        azn_attrlist_delete(&found);
        return defs;
    }

    // Collects the values in the order of the list. Each is tried as a string first and then as a
    // number, so a numeric 42 becomes the text 42; an entry that is neither is skipped.
    static void readValues(azn_attrlist_h_t list, const std::string& name,
                           std::vector<std::string>* out) {
        uint32_t count = 0;
        if (azn_attrlist_name_get_num(list, name.c_str(), &count) != AZN_S_COMPLETE)
            return;
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t text = nullptr;
            azn_ulong_t number = 0;
            if (azn_attrlist_get_entry_string_value(list, name.c_str(), i, &text) ==
                AZN_S_COMPLETE) {
                out->push_back(text != nullptr ? text : "");
                azn_release_string(&text);
            } else if (azn_attrlist_get_entry_ulong_value(list, name.c_str(), i, &number) ==
                       AZN_S_COMPLETE) {
                out->push_back(std::to_string(number));
            }
        }
    }

    // Adds one header with the UTF-8 value, converted and encoded as configured. A header the
    // request refuses is logged and the request goes on.
    int addHeader(GTWProxyRequest& request, const std::string& header, const std::string& utf8,
                  const char* attribute, const std::string& user) {
        GTWString value;
        // With use-utf8 the bytes go through unchanged; otherwise they are converted to the code
        // page. This has to come before the URI encoding, which must escape the bytes of the
        // character set the application expects.
        if (m_useUTF8) {
            if (!value.assign(utf8.data(), static_cast<int32_t>(utf8.size())))
                return kNoMemory;
        } else {
            GTWUTF8ToCPConverter converter;
            if (converter.convert(value, utf8.data(), static_cast<int32_t>(utf8.size())) != 0)
                return kNotConverted;
        }
        // Encodes the joined text as a whole, so whatever gtw_tag_value_join() puts between the
        // values is encoded along with them. A default value passes through here as well.
        if (m_useURIEncoding) {
            GTWString encoded;
            if (!gtw_uri_encode_form_arg(&encoded, value.getData(), value.getLen()))
                return kNoMemory;
            value = encoded;
        }
        const uint32_t st = request.addHeader(GTWStringRef(header.c_str()),
                                              GTWStringRef(value.getData(), value.getLen(), true));
        if (st != 0)
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kHeaderNotAdded,
                        gtw_std_string(virtualHostName()).c_str(), gtw_std_string(name()).c_str(),
                        header.c_str(), attribute, user.c_str(), gtw_status_text(st).c_str(), st);
        // A refused header was logged above and does not stop the request or the remaining
        // definitions, hence 0 even when st is not.
        return 0;
    }

    // The wait gives up m_cacheLock while it sleeps and holds it again when it returns, so the
    // reset is made under the lock. A timeout returns false and empties the cache; a stop returns
    // true and ends the loop. Nothing is loaded here: the next request does that, while requests
    // under way keep their own snapshot.
    void refreshLoop() {
        std::unique_lock<std::mutex> guard(m_cacheLock);
        while (!m_wake.wait_for(guard, std::chrono::seconds(m_refreshInterval),
                                [this] { return m_stop; }))
            m_cache.reset();
    }

    // Can be called more than once, or with no thread running, because joinable() is then false.
    void stopRefresh() {
        {
            // The flag is set under the lock so that the thread cannot test it, miss the
            // notification and sleep for a whole further interval. The block ends before the join,
            // since the thread must take this lock again to finish.
            std::lock_guard<std::mutex> guard(m_cacheLock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_refreshThread.joinable())
            m_refreshThread.join();
    }

    std::string m_objectName;
    std::string m_prefix;
    bool m_initialized = false;
    bool m_cacheDefinitions = false;
    // In seconds. It is written in initialize(), before the thread that reads it starts, and is
    // checked to be positive when caching is on.
    int m_refreshInterval = 0;
    bool m_useUTF8 = true;
    bool m_useURIEncoding = true;
    bool m_removeHeaders = true;
    bool m_hasDefault = false;
    std::string m_defaultHeaderValue;
    // m_cacheLock guards m_cache and m_stop; m_loadLock lets one reader at a time load.
    std::mutex m_cacheLock;
    // Taken before m_cacheLock where both are held. Taking them the other way round could deadlock
    // with a reader that is loading.
    std::mutex m_loadLock;
    std::condition_variable m_wake;
    bool m_stop = false;
    // Null means that the definitions have to be loaded, whereas an empty list is a valid cached
    // result. The list is const because several requests may read one snapshot at once.
    std::shared_ptr<const TagDefinitions> m_cache;
    std::thread m_refreshThread;
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWTagValueModule>(module);
}
// This object is created apart from the library module above and reaches it through getModule(),
// allowing for a null one when it looks for the host configuration.
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWTagValuePostAuthznModule>(module);
}
