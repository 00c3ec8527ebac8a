/*
 * Registers the plug-in as an ISAPI filter in the IIS metabase and takes it out again.
 * discoverServers() has to run first: it binds the web services, picks the plug-in file for the
 * one found and fills the parallel lists through which site() turns a selected name into its node.
 * configure() writes the filter and the load order and, from version 6 on, lets configureIIS6()
 * add the extension record, the wildcard maps, the virtual directories and the log directory.
 * unconfigure() goes on after a failure and returns the first one. The text helpers in front work
 * on plain strings and vectors, and the ADSI lists are converted around them.
 */
#include "webplugin/config/iis_isapi_config.h"

#include <strings.h>

#include "webplugin/config/config_main.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/system/iis_utils.h"
#include "webplugin/core/system/install_dirs.h"

namespace {

constexpr char kWebService[] = "IIS://LocalHost/W3SVC";
constexpr char kFilters[] = "IIS://LocalHost/W3SVC/Filters";
constexpr char16_t kAdsiPrefix[] = u"IIS://LocalHost/";
constexpr size_t kAdsiPrefixLen = sizeof kAdsiPrefix / sizeof kAdsiPrefix[0] - 1;
constexpr char kDescription[] = "Security Sentrix Plug-in for Web Servers 7.0.0";
constexpr char kStanza[] = "iis";
constexpr char kUriKey[] = "extension-request-uri";
constexpr char kOption[] = "iis_ext_request_uri";
constexpr char16_t kScriptMaps[] = u"ScriptMaps";
// This one is a message number, the ones below are statuses. kNoObject, kNoData and kExists are
// singled out at some calls, where "not there" or "already there" is an expected answer.
constexpr uint32_t kFailedCall = 0x35F02037;
constexpr uint32_t kNoData = 0x35F02002;
constexpr uint32_t kNoObject = 0x35F02032;
constexpr uint32_t kExists = 0x35F02031;
constexpr uint32_t kNoWebService = 0x35F02001;
constexpr uint32_t kInternal = 0x35F0240B;
constexpr DWORD kFirstBuffer = 1000;

std::u16string wide(const std::string& text) { return ks_utf8_to_utf16(text); }

GTWSysWStringRef wref(const std::u16string& text) {
    return GTWSysWStringRef(text.data(), static_cast<int32_t>(text.size()));
}

std::string narrow(const std::u16string& text) { return ks_utf16_to_utf8(text); }

// Folds A to Z only, by the fixed distance of 32 (65 to 97), so the comparison does not depend on
// the locale.
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// The length is tested first so that text[i] stays within range.
bool starts_nocase(const std::u16string& text, const std::u16string& prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    return true;
}

std::vector<std::u16string> to_vector(GTWList<GTWSysWString>& list) {
    std::vector<std::u16string> out;
    for (auto it = list.begin(); !it.atEnd(); ++it)
        out.emplace_back((*it)->getData(), static_cast<size_t>((*it)->getLen()));
    return out;
}

uint32_t to_list(const std::vector<std::u16string>& items, GTWList<GTWSysWString>& list) {
    list.clear();
    for (const auto& item : items) {
        auto* s = new GTWSysWString(item.data(), static_cast<int32_t>(item.size()));
        // The constructor returns no status, so a length that differs from the source is the sign
        // that the text was not taken over in full.
        if (s->getLen() != static_cast<int32_t>(item.size())) {
            delete s;
            return 0x35F0200C;
        }
        // The list owns the string once append() has worked; until then it belongs to this
        // function, hence the delete on failure. Items appended earlier stay in the list.
        const uint32_t st = list.append(s);
        if (st != 0) {
            delete s;
            return st;
        }
    }
    return 0;
}

std::string joined(const std::vector<std::u16string>& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ", ") + narrow(item);
    return out;
}

}  // namespace

// ---- list handling ----

std::string gtwcfg_filter_order_add(const std::string& order) {
    std::vector<std::string> items = gtwcfg_split_list(order);
    bool found = false;
    // An entry in another case is rewritten where it stands, so its rank in the load order stays;
    // only a missing one goes to the end. With F for the filter's name, "a,f,b" becomes "a,F,b"
    // and "a,b" becomes "a,b,F".
    for (auto& item : items)
        if (gtwcfg_equals_nocase(item, GTWIISISAPIConfig::kFilterName)) {
            item = GTWIISISAPIConfig::kFilterName;
            found = true;
        }
    if (!found)
        items.emplace_back(GTWIISISAPIConfig::kFilterName);
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i > 0 ? "," : "") + items[i];
    return out;
}

std::string gtwcfg_filter_order_remove(const std::string& order) {
    std::string out;
    // Drops each entry that equals the filter's name apart from case. The comma depends on what
    // has been written and not on the position, as the first item may be one that is left out; if
    // nothing remains, the result is empty.
    for (const auto& item : gtwcfg_split_list(order))
        if (!gtwcfg_equals_nocase(item, GTWIISISAPIConfig::kFilterName))
            out += (out.empty() ? "" : ",") + item;
    return out;
}

// A script map entry lists extension, program, flags and verbs. The star stands for any extension,
// and the quotation marks keep a comma in the path from being read as a separator: /lib/x.so gives
// *,"/lib/x.so",0,All.
std::u16string gtwcfg_wildcard_map(const std::u16string& pluginPath) {
    return u"*,\"" + pluginPath + u"\",0,All";
}

// An entry for a single extension does not match even if it names the plug-in. One shorter than
// two characters, even an empty one, compares as different without an error.
bool gtwcfg_is_wildcard_map(const std::u16string& entry, const std::u16string& pluginFile) {
    // The module file, not its path: the same module from another directory counts as well.
    return entry.compare(0, 2, u"*,") == 0 && entry.find(pluginFile) != std::u16string::npos;
}

void gtwcfg_add_wildcard_map(std::vector<std::u16string>& maps, const std::u16string& pluginPath,
                             const std::u16string& pluginFile) {
    const std::u16string entry = gtwcfg_wildcard_map(pluginPath);
    bool placed = false;
    for (auto it = maps.begin(); it != maps.end();) {
        if (!gtwcfg_is_wildcard_map(*it, pluginFile)) {
            ++it;
        } else if (!placed) {
            *it++ = entry;
            placed = true;
        } else {
            // erase() invalidates the iterator and returns the position of the next entry, so this
            // branch must not advance it again.
            it = maps.erase(it);
        }
    }
    if (!placed)
        maps.push_back(entry);
}

void gtwcfg_remove_wildcard_maps(std::vector<std::u16string>& maps, const std::u16string& pluginFile) {
    std::erase_if(maps, [&](const std::u16string& e) { return gtwcfg_is_wildcard_map(e, pluginFile); });
}

void gtwcfg_admin_paths(const gtw_syswchar_t* buffer, size_t size, std::vector<std::u16string>& out) {
    size_t at = 0;
    while (at < size && buffer[at] != 0) {
        size_t end = at;
        while (end < size && buffer[end] != 0)
            ++end;
        std::u16string key(buffer + at, end - at);
        at = end + 1;
        const size_t first = key.find_first_not_of(u'/');
        // A text made of slashes alone has nothing left after trimming; without this test the
        // substr() below would start beyond its end.
        if (first == std::u16string::npos)
            continue;
        key = key.substr(first, key.find_last_not_of(u'/') - first + 1);
        if (!starts_nocase(key, u"LM/"))
            continue;
        out.push_back(kAdsiPrefix + key.substr(3));
    }
}

// ---- the configurator ----

GTWIISISAPIConfig::GTWIISISAPIConfig() = default;

// Lets go of the web service objects while ADSI is still up; the base class's destructor, which
// ends it, runs afterwards.
GTWIISISAPIConfig::~GTWIISISAPIConfig() {
    m_iis5.reset();
    m_iis6.reset();
}

// Accepts a single path segment and trims the slashes around it in place: "/ext/" becomes "ext"
// and passes, "/a/b/" becomes "a/b" and is refused, "//" becomes empty and is refused. The text is
// changed even when the answer is false, so callers take it over only after true.
bool GTWIISISAPIConfig::validateRequestUri(std::string& text) {
    const size_t first = text.find_first_not_of('/');
    if (first == std::string::npos) {
        text.clear();
        return false;
    }
    text = text.substr(first, text.find_last_not_of('/') - first + 1);
    return text.find('/') == std::string::npos;
}

uint32_t GTWIISISAPIConfig::processOptions(bool configuring, bool firstConfiguration, GTWCmdLine& cmdLine) {
    const uint32_t st = GTWWebServerConfig::processOptions(configuring, firstConfiguration, cmdLine);
    if (st != 0)
        return st;
    std::string value;
    if (gtwcfg_find_option(cmdLine, kOption, &value)) {
        gtwcfg_validated(cmdLine, kOption);
        // The value counts only in a first configuration; otherwise the name already in
        // m_extRequestUri stays. It also stays when the value is refused.
        if (configuring && firstConfiguration && validateRequestUri(value))
            m_extRequestUri = value;
    }
    return 0;
}

// Gives back the status it reports, so a caller can tell a failure and leave in one statement.
uint32_t GTWIISISAPIConfig::failed(const std::string& call, uint32_t status) {
    getIO()->message(kFailedCall, call.c_str(), gtwcfg_status_text(status).c_str(), static_cast<int>(status));
    return status;
}

uint32_t GTWIISISAPIConfig::discoverServers() {
    GTWConfigIO* io = getIO();
    // Both services are tried, and the one of IIS 6 is preferred when it can be bound. Discovery
    // fails at this point only if neither is there, and then returns the status of the first.
    uint32_t s5 = 0, s6 = 0;
    m_iis5 = std::make_unique<GTWADObject>(wide(kWebService).c_str(), s5);
    if (s5 != 0)
        failed(std::string("m_iis5 = ADObject(") + kWebService + ")", s5);
    else if (io->isDebug())
        io->trace("Have IIS Web service: %s", kWebService);
    m_iis6 = std::make_unique<GTWIIS6WebService>(s6);
    m_iis6Bound = s6 == 0;
    // kNoWebService only says that this kind of service is absent, so it is not told as a failed
    // call.
    if (s6 != 0 && s6 != kNoWebService)
        failed("m_iis6 = GTWIIS6WebService()", s6);
    // Only borrows the object: the members keep both services, because configureIIS6() and
    // unconfigureIIS6() work on m_iis6 long after discovery has ended.
    GTWADObject* webService = nullptr;
    std::string base;
    if (s6 != 0) {
        if (s5 != 0) {
            io->message(0x35E1E1C4);
            return s5;
        }
        base = "ksgtw-iis";
        webService = m_iis5.get();
    } else {
        if (io->isDebug())
            io->trace("Have IIS6 Web service.");
        base = "ksgtw-iis6";
        webService = m_iis6.get();
    }
    // The IIS 6 base gives ksgtw-iis6-lib64.so where the 64-bit plug-in is needed and
    // ksgtw-iis6.so elsewhere. The wildcard maps are later recognized by this file name, so it has
    // to be set before any of them is edited.
    m_pluginFile = base + (needs64BitPlugin() ? "-lib64" : "") + ".so";
    m_pluginDescription = kDescription;
    const char* lib = gtw_get_long_path(GTW_PLUGIN_LIB_DIR);
    m_pluginPath = std::string(lib != nullptr ? lib : "") + m_pluginFile;
    const uint32_t st = findWebSites(*webService);
    if (st == 0)
        recordRequestUri();
    if (io->isDebug()) {
        if (st == 0)
            io->trace("Successfully gathered config data.");
        else
            io->trace("Failed to gather config data: %s (error: %#x)", gtwcfg_status_text(st).c_str(), st);
    }
    return st;
}

// The request-directory name the plug-in was last configured with.
void GTWIISISAPIConfig::recordRequestUri() {
    // A missing file, stanza or entry is no failure: m_extRequestUri then keeps what it held.
    // unconfigure() needs the recorded name to remove a directory that was not given the default
    // one.
    const std::string path = gtwcfg_conf_path();
    if (!gtw_file_exists(path.c_str()))
        return;
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(path.c_str(), GTW_STZ_READ_ONLY, &st);
    if (h == nullptr)
        return;
    if (gtwStzMoveStanza(h, kStanza) && gtwStzMoveEntryInStanza(h, kUriKey) && h->stzValue != nullptr) {
        // A copy is needed because validateRequestUri() trims its argument in place.
        std::string value = h->stzValue;
        if (validateRequestUri(value))
            m_extRequestUri = value;
    }
    gtwStzFileClose(h);
}

// Relies on findWebSites() filling both lists in step. If two sites share a name, the first one is
// found; an unknown name gives null, which the callers skip. The object stays with the base class
// and is valid until the next discovery.
GTWADObject* GTWIISISAPIConfig::site(const std::string& name) const {
    for (size_t i = 0; i < m_servers.size() && i < siteObjects().size(); ++i)
        if (m_servers[i] == name)
            return siteObjects()[i].get();
    return nullptr;
}

// ---- wildcard application maps ----

uint32_t GTWIISISAPIConfig::findScriptMapPaths(GTWADObject& object, std::vector<std::u16string>& paths) {
    void* out = nullptr;
    // The admin interface can list the nodes at or below a site that hold script maps of their
    // own. Such a list hides the inherited one, so each of these nodes has to be edited
    // separately.
    HRESULT hr = CoGetClassObject(CLSID_MSAdminBase_W, CLSCTX_SERVER, nullptr, IID_IClassFactory, &out);
    if (FAILED(hr))
        return GTWADSI::errorStatus(hr);
    auto* factory = static_cast<IClassFactory*>(out);
    out = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IMSAdminBase_W, &out);
    if (FAILED(hr)) {
        factory->Release();
        return GTWADSI::errorStatus(hr);
    }
    auto* admin = static_cast<IMSAdminBase*>(out);
    // From here on both interfaces are held, so each way out has to call release().
    const auto release = [&] {
        admin->Release();
        factory->Release();
    };
    GTWSysWString path;
    uint32_t st = object.getPath(path);
    if (st != 0) {
        release();
        return st;
    }
    const std::u16string adsiPath(path.getData(), static_cast<size_t>(path.getLen()));
    if (!starts_nocase(adsiPath, kAdsiPrefix)) {
        release();
        return kInternal;
    }
    const std::u16string adminPath = u"LM/" + adsiPath.substr(kAdsiPrefixLen);
    std::vector<gtw_syswchar_t> buffer(kFirstBuffer);
    DWORD required = kFirstBuffer;
    hr = admin->GetDataPaths(METADATA_MASTER_ROOT_HANDLE, adminPath.c_str(), MD_SCRIPT_MAPS, MULTISZ_METADATA,
                             static_cast<DWORD>(buffer.size()), buffer.data(), &required);
    // The call reports the length it needs, and the buffer is made one character longer than that.
    // It is a loop and not a single retry because the metabase may grow between two calls.
    while (hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)) {
        buffer.assign(static_cast<size_t>(required) + 1, 0);
        hr = admin->GetDataPaths(METADATA_MASTER_ROOT_HANDLE, adminPath.c_str(), MD_SCRIPT_MAPS, MULTISZ_METADATA,
                                 static_cast<DWORD>(buffer.size()), buffer.data(), &required);
    }
    // The paths are added only after a success, so a failed call leaves the caller's list as it
    // was.
    if (SUCCEEDED(hr))
        gtwcfg_admin_paths(buffer.data(), buffer.size(), paths);
    release();
    return GTWADSI::errorStatus(hr);
}

uint32_t GTWIISISAPIConfig::addWildcardMap(std::vector<std::u16string>& scriptMaps) const {
    gtwcfg_add_wildcard_map(scriptMaps, wide(m_pluginPath), wide(m_pluginFile));
    return 0;
}

uint32_t GTWIISISAPIConfig::removeWildcardMaps(std::vector<std::u16string>& scriptMaps) const {
    gtwcfg_remove_wildcard_maps(scriptMaps, wide(m_pluginFile));
    return 0;
}

// Reads the node's maps, changes them in memory, writes them back and commits. The text in call is
// only put in front of the method names in messages. With reportRead false, a failed read is
// returned without a message; failures to write or commit are told either way.
uint32_t GTWIISISAPIConfig::editScriptMaps(GTWADObject& object, const std::string& call, bool add, bool reportRead) {
    GTWList<GTWSysWString> list;
    uint32_t st = object.getProperty(GTWSysWStringRef(kScriptMaps), list);
    if (st != 0)
        return reportRead ? failed(call + "getProperty(ScriptMaps)", st) : st;
    std::vector<std::u16string> maps = to_vector(list);
    if (add)
        addWildcardMap(maps);
    else
        removeWildcardMaps(maps);
    // The list that was read is used again for the way back, since to_list() empties it first. The
    // new value counts only after the commit() that follows.
    if ((st = to_list(maps, list)) != 0 || (st = object.setProperty(GTWSysWStringRef(kScriptMaps), list)) != 0)
        return failed(call + "setProperty(ScriptMaps, [" + joined(maps) + "])", st);
    if ((st = object.commit()) != 0)
        return failed(call + "commit()", st);
    return 0;
}

// ---- configure ----

uint32_t GTWIISISAPIConfig::configure(bool firstConfiguration) {
    GTWConfigIO* io = getIO();
    uint32_t st = GTWIISConfig::configure(firstConfiguration);
    if (st != 0)
        return st;
    if (firstConfiguration) {
        // The request-directory name is kept only when it is not the default one.
        const std::string path = gtwcfg_conf_path();
        gtwStanzaFile* h = gtwStzFileOpen(path.c_str(), GTW_STZ_UPDATE, &st);
        // The status of the open is not a result of configure(): without a handle the block is
        // skipped and the configuration goes on.
        st = 0;
        if (h != nullptr) {
            // Deletes until no entry is left, as the key may occur more than once. It also runs
            // when the default name is in use, so that a name from an earlier configuration does
            // not remain.
            while (gtwStzDeleteEntry(h, kStanza, kUriKey)) {
            }
            if (m_extRequestUri != kDefaultRequestUri) {
                if (!gtwStzMoveStanza(h, kStanza))
                    gtwStzAddStanza(h, kStanza);
                if (h->stzStatus == 0)
                    gtwStzAddEntry(h, kUriKey, m_extRequestUri.c_str());
            }
            gtwStzFileClose(h);
        }
    }
    GTWADObject filters(wide(kFilters).c_str(), st);
    if (st != 0)
        return failed(std::string("filters = GTWADObject(") + kFilters + ")", st);
    if (io->isDebug())
        io->trace("Have filters object: %s", kFilters);
    // The order is read before the filter is looked up or created, so a failure here leaves the
    // container as it was.
    GTWSysWString order;
    if ((st = filters.getProperty(GTWSysWStringRef(u"FilterLoadOrder"), order)) != 0)
        return failed("filters.getProperty(FilterLoadOrder)", st);
    if (io->isDebug())
        io->trace("Filters: FilterLoadOrder: %s", gtwcfg_utf8(order).c_str());
    const std::u16string name = wide(kFilterName);
    GTWADObject* filter = nullptr;
    st = filters.getChild(wref(name), filter);
    // This is the usual answer when the plug-in was not configured before. A filter that exists is
    // taken as it is and gets its properties written again, which lets a reconfiguration move it
    // to another plug-in file.
    if (st == kNoObject) {
        if (io->isDebug())
            io->trace("Filter %s does not exist - creating it.", kFilterName);
        if ((st = filters.createChild(GTWSysWStringRef(u"IIsFilter"), wref(name), filter)) != 0)
            return failed(std::string("filter = filters.createChild(IIsFilter, ") + kFilterName + ")", st);
        if (io->isDebug())
            io->trace("Created filter: name:%s, class:IIsFilter", kFilterName);
    } else if (st != 0) {
        return failed(std::string("filter = filters.getChild(") + kFilterName + ")", st);
    } else if (io->isDebug()) {
        GTWSysWString cls;
        filter->getClass(cls);
        io->trace("Plugin filter already exists: name:%s, class:%s", kFilterName, gtwcfg_utf8(cls).c_str());
    }
    // Takes over the object from getChild() or createChild(), so each return below deletes it;
    // filter stays usable until the reset().
    std::unique_ptr<GTWADObject> held(filter);
    const std::string newOrder = gtwcfg_filter_order_add(gtwcfg_utf8(order));
    // The property is set while the argument is evaluated, before this body runs; the lambda only
    // turns the status into a message or a trace. The chains below go from left to right and stop
    // at the first status other than 0, so no further property is set after a failure and st holds
    // its cause.
    const auto setFilter = [&](const char* property, const std::string& value, uint32_t status) {
        if (status != 0)
            return failed(std::string("filter->setProperty(") + property + ", " + value + ")", status);
        if (io->isDebug())
            io->trace("Set filter property: %s: %s", property, value.c_str());
        return 0u;
    };
    const std::u16string description = wide(m_pluginDescription), path = wide(m_pluginPath);
    if ((st = setFilter("FilterDescription", m_pluginDescription,
                        filter->setProperty(GTWSysWStringRef(u"FilterDescription"), wref(description)))) != 0 ||
        (st = setFilter("FilterPath", m_pluginPath, filter->setProperty(GTWSysWStringRef(u"FilterPath"), wref(path)))) !=
            0 ||
        (st = setFilter("FilterEnabled", iisFilter() ? "true" : "false",
                        filter->setProperty(GTWSysWStringRef(u"FilterEnabled"), iisFilter()))) != 0)
        return st;
    if (m_iisVersion >= 6 &&
        (st = setFilter("FilterEnableCache", "false",
                        filter->setProperty(GTWSysWStringRef(u"FilterEnableCache"), false))) != 0)
        return st;
    const std::u16string wideOrder = wide(newOrder);
    if ((st = filters.setProperty(GTWSysWStringRef(u"FilterLoadOrder"), wref(wideOrder))) != 0)
        return failed("filters.setProperty(FilterLoadOrder, " + newOrder + ")", st);
    if (io->isDebug())
        io->trace("Set filter property: FilterLoadOrder: %s", newOrder.c_str());
    // The filter is written before the container whose load order names it, so the order does not
    // point to a filter with its properties still outstanding.
    if ((st = filter->commit()) != 0)
        return failed("filter->commit()", st);
    if (io->isDebug())
        io->trace("Committed changes to filter.");
    held.reset();
    if ((st = filters.commit()) != 0)
        return failed("filters.commit()", st);
    if (io->isDebug())
        io->trace("Committed changes to filters container.");
    if (m_iisVersion >= 6) {
        if ((st = configureIIS6(firstConfiguration)) != 0)
            return failed(std::string("configureIIS6(") + (firstConfiguration ? "true" : "false") + ")", st);
        if (io->isDebug())
            io->trace("Successfully performed IIS6 specific configuration.");
    }
    return 0;
}

uint32_t GTWIISISAPIConfig::configureIIS6(bool) {
    GTWConfigIO* io = getIO();
    // m_iis6 exists even when its binding failed, so the flag and not the pointer says whether it
    // may be used.
    if (!m_iis6Bound)
        return kNoWebService;
    const std::u16string path = wide(m_pluginPath), description = wide(m_pluginDescription),
                         group = wide(kFilterName);
    const std::string record = "path:" + m_pluginPath + ", name:" + kFilterName + ", description:" + m_pluginDescription;
    // The extension file and what depends on it; failures here are told but do not end the run.
    uint32_t st = m_iis6->addExtensionFile(wref(path), true, wref(group), true, wref(description));
    // Only a newly added file goes on to the dependency, the application and the extension, each
    // of which is tried only if the one before worked. A record that already exists is left with
    // what it has.
    if (st == kExists) {
        if (io->isDebug())
            io->trace("Extension file already existed: %s", record.c_str());
    } else if (st != 0) {
        failed("m_iis6->addExtensionFile(" + m_pluginPath + ", true, " + kFilterName + ", true, " +
                   m_pluginDescription + ")",
               st);
    } else {
        if (io->isDebug())
            io->trace("Added extension file: %s", record.c_str());
        if ((st = m_iis6->addDependency(wref(description), wref(group))) != 0)
            failed("m_iis6->addDependency(" + m_pluginDescription + ", " + kFilterName + ")", st);
        else if ((st = m_iis6->enableApplication(wref(description))) != 0)
            failed("m_iis6->enableApplication(" + m_pluginDescription + ")", st);
        else if ((st = m_iis6->enableWebServiceExtension(wref(group))) != 0)
            failed(std::string("m_iis6->enableWebServiceExtension(") + kFilterName + ")", st);
    }
    // The map at the service comes first, since sites without script maps of their own inherit it.
    // The loop below then covers the nodes of the selected sites whose own maps hide it.
    if ((st = editScriptMaps(*m_iis6, "m_iis6->", true, false)) != 0)
        return st;
    const std::vector<std::string> names = gtwcfg_split_list(selectedHosts());
    for (const auto& name : names) {
        GTWADObject* object = site(name);
        if (object == nullptr)
            continue;
        // A new list for each site, because findScriptMapPaths() adds to what it is given.
        std::vector<std::u16string> keys;
        if ((st = findScriptMapPaths(*object, keys)) != 0)
            return st;
        for (const auto& key : keys) {
            GTWADObject dir(wref(key), st);
            if (st != 0)
                return failed("dir = GTWADObject(" + narrow(key) + ")", st);
            if ((st = editScriptMaps(dir, "dir.", true, true)) != 0)
                return st;
        }
    }
    for (const auto& name : names) {
        GTWADObject* object = site(name);
        if (object == nullptr)
            continue;
        GTWADObject* root = nullptr;
        if ((st = object->getChild(GTWSysWStringRef(u"Root"), root)) != 0)
            return failed("root = iis->m_object->getChild(Root)", st);
        std::unique_ptr<GTWADObject> rootHeld(root);
        GTWADObject *ext = nullptr, *cert = nullptr, *wsa = nullptr;
        const std::u16string extName = wide(kDefaultRequestUri);
        if ((st = gtw_iis_get_ext_req_uri(root, wref(extName), true, true, &ext)) != 0)
            return failed(std::string("ext = gtw_iis_get_ext_req_uri(root, ") + kDefaultRequestUri + ", true, true)", st);
        // ext is held until both of its children have been made. cert and wsa are wanted only for
        // their nodes in the metabase, so their objects are deleted at once.
        std::unique_ptr<GTWADObject> extHeld(ext);
        if ((st = gtw_iis_get_cert_req_uri(ext, GTWSysWStringRef(u"CertRequest"), true, true, &cert)) != 0)
            return failed("cert = gtw_iis_get_cert_req_uri(ext, CertRequest, true, true)", st);
        delete cert;
        if ((st = gtw_iis_get_wsa_req_uri(ext, GTWSysWStringRef(u"WebServerAuth"), true, true, &wsa)) != 0)
            return failed("wsa = gtw_iis_get_wsa_req_uri(ext, WebServerAuth, true, true)", st);
        delete wsa;
    }
    // Comes last: when access to the log directory cannot be set up, the maps and directories
    // above are already in place and the failure is still returned.
    return setupLogDirectory();
}

// ---- unconfigure ----

// Every step runs whatever the earlier ones gave; the first failure is the result, so that a
// filter or a map left behind is not reported as success.
uint32_t GTWIISISAPIConfig::unconfigure(bool completely) {
    uint32_t first = GTWIISConfig::unconfigure(completely);
    const auto keep = [&](uint32_t st) {
        if (first == 0)
            first = st;
    };
    if (m_iisVersion >= 6)
        keep(unconfigureIIS6(completely));
    if (completely) {
        uint32_t st = 0;
        GTWADObject filters(wide(kFilters).c_str(), st);
        if (st != 0) {
            keep(failed(std::string("filters = GTWADObject(") + kFilters + ")", st));
        } else {
            GTWSysWString order;
            if ((st = filters.getProperty(GTWSysWStringRef(u"FilterLoadOrder"), order)) != 0) {
                keep(failed("filters.getProperty(FilterLoadOrder)", st));
            } else {
                const std::string newOrder = gtwcfg_filter_order_remove(gtwcfg_utf8(order));
                const std::u16string wideOrder = wide(newOrder);
                // The reverse of configure(): the order without the filter is committed before the
                // filter itself is deleted, so it does not name one that is gone. A filter that is
                // not there counts as removed, which lets a removal be repeated.
                if ((st = filters.setProperty(GTWSysWStringRef(u"FilterLoadOrder"), wref(wideOrder))) != 0)
                    keep(failed("filters.setProperty(FilterLoadOrder, " + newOrder + ")", st));
                else if ((st = filters.commit()) != 0)
                    keep(failed("filters.commit()", st));
                else if ((st = filters.deleteChild(GTWSysWStringRef(u"IIsFilter"), wref(wide(kFilterName)), false)) !=
                             0 &&
                         st != kNoObject)
                    keep(failed(std::string("filters.deleteChild(IIsFilter, ") + kFilterName + ", false)", st));
            }
        }
    }
    // The default directory is tried in any case and the recorded one only if it differs, so that
    // no name is deleted twice.
    std::vector<std::string> dirs{kDefaultRequestUri};
    if (m_extRequestUri != kDefaultRequestUri)
        dirs.push_back(m_extRequestUri);
    // A complete removal covers the sites discovered, a partial one those selected. Joining
    // m_servers into a list text lets both take the same path.
    for (const auto& name : gtwcfg_split_list(completely ? gtwcfg_join_list(m_servers) : selectedHosts())) {
        GTWADObject* object = site(name);
        if (object == nullptr)
            continue;
        GTWADObject* root = nullptr;
        uint32_t st = object->getChild(GTWSysWStringRef(u"Root"), root);
        if (st == kNoObject)
            continue;  // a site without a root holds none of the plug-in's directories
        if (st != 0) {
            keep(failed("root = iis->m_object->getChild(Root)", st));
            continue;
        }
        std::unique_ptr<GTWADObject> rootHeld(root);
        for (const auto& dir : dirs) {
            st = root->deleteChild(GTWSysWStringRef(u"IIsWebVirtualDir"), wref(wide(dir)), true);
            // kNoObject is passed over, as a site need not have both directories. A failure on one
            // name does not keep the other from being tried, and one commit follows for the site.
            if (st != 0 && st != kNoObject)
                keep(failed("root->deleteChild(IIsWebVirtualDir, " + dir + ", true)", st));
        }
        if ((st = root->commit()) != 0)
            keep(failed("root->commit()", st));
    }
    return first;
}

// Takes the wildcard maps from the sites' nodes and, in a complete removal, also undoes what was
// recorded at the service. As in unconfigure(), the first failure is kept while the work goes on.
uint32_t GTWIISISAPIConfig::unconfigureIIS6(bool completely) {
    uint32_t first = 0;
    const auto keep = [&](uint32_t st) {
        if (first == 0)
            first = st;
    };
    for (const auto& name : gtwcfg_split_list(completely ? gtwcfg_join_list(m_servers) : selectedHosts())) {
        GTWADObject* object = site(name);
        if (object == nullptr)
            continue;
        std::vector<std::u16string> keys;
        uint32_t st = findScriptMapPaths(*object, keys);
        if (st != 0) {
            keep(failed("findScriptMapPaths(" + name + ")", st));
            continue;
        }
        for (const auto& key : keys) {
            GTWADObject dir(wref(key), st);
            if (st != 0) {
                keep(failed("dir = GTWADObject(" + narrow(key) + ")", st));
                // Ends the work on this site only; the next site is still handled.
                break;
            }
            if ((st = editScriptMaps(dir, "dir.", false, true)) != 0) {
                // editScriptMaps() has already told the failure, as it is called with reportRead
                // set, so the status is just kept.
                keep(st);
                break;
            }
        }
    }
    // A partial removal ends here, because sites that were not selected may still depend on the
    // service's map and on the extension records.
    if (!completely)
        return first;
    // A failure met at the sites takes precedence over the missing service.
    if (!m_iis6Bound)
        return first != 0 ? first : kNoWebService;
    keep(editScriptMaps(*m_iis6, "m_iis6->", false, true));
    const std::u16string path = wide(m_pluginPath), description = wide(m_pluginDescription),
                         group = wide(kFilterName);
    // Nothing to remove is no failure.
    const auto removed = [&](const std::string& call, uint32_t st) {
        if (st != 0 && st != kNoData && st != kNoObject)
            keep(failed(call, st));
    };
    // Each removal runs while the argument is evaluated, so it is tried whatever the one before
    // gave, and removed() only judges the result.
    removed("m_iis6->deleteExtensionFileRecord(" + m_pluginPath + ")", m_iis6->deleteExtensionFileRecord(wref(path)));
    removed("m_iis6->removeDependency(" + m_pluginDescription + ", " + kFilterName + ")",
            m_iis6->removeDependency(wref(description), wref(group)));
    removed(std::string("m_iis6->disableWebServiceExtension(") + kFilterName + ")",
            m_iis6->disableWebServiceExtension(wref(group)));
    removed("m_iis6->removeApplication(" + m_pluginDescription + ")", m_iis6->removeApplication(wref(description)));
    // One commit closes the removals and is tried even if some of them failed.
    if (const uint32_t st = m_iis6->commit(); st != 0)
        keep(failed("m_iis6->commit()", st));
    return first;
}
