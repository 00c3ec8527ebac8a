/*
 * Picks the web server kind to protect, makes the configurator for it and settles which virtual
 * hosts a run will change. GTWWebConfig is the front: processOptions takes the kind from
 * kswebgtw.conf, an option or the available kinds, requestInformation asks for what is still open,
 * and configure and unconfigure then pass to the configurator it owns. GTWWebServerConfig holds
 * the host handling its derived configurators share, with host lists kept as comma-separated
 * strings. Until a configurator exists, the forwarding calls that return a status give
 * GTWCFG_S_NOT_INIT.
 */
#include "webplugin/config/web_config.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "webplugin/config/apache_config.h"
#include "webplugin/config/iis_config.h"
#include "webplugin/config/iis_isapi_config.h"
#include "webplugin/config/iplanet_config.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/system/install_dirs.h"

namespace {

constexpr uint32_t kMsgStanzaAccess = 0x35E1E0EAu;
constexpr uint32_t kMsgEntryAccess = 0x35E1E0EBu;
constexpr uint32_t kMsgFileOpen = 0x35E1E0E9u;
// Returned for a configuration file that lacks the wanted stanza or entry, and also when
// saveInstallDir cannot write its own.
constexpr uint32_t kOptionsMissing = 0x35E1E0ECu;
constexpr uint32_t kMsgBadType = 0x35E1E1B4u;
constexpr uint32_t kBadType = 0x35E1E1B5u;
constexpr uint32_t kMsgNoneInstalled = 0x35E1E0FBu;
constexpr uint32_t kNoneInstalled = 0x35E1E0FCu;
constexpr uint32_t kMsgNotSupported = 0x35E1E0FDu;
constexpr uint32_t kMsgPluginFileMissing = 0x35E1E1CCu;
constexpr uint32_t kNotSupported = 0x35E1E0FEu;
constexpr uint32_t kTypeTitle = 0x35E1E08Bu;
constexpr uint32_t kMsgNoSuchHost = 0x35E1E0E8u;
constexpr uint32_t kNoSuchHost = 0x35E1E1ACu;
// Serves both as the message shown and as the status returned when no unprotected server is left
// to offer.
constexpr uint32_t kAllProtected = 0x35E1E0A7u;
constexpr uint32_t kProtectTitle = 0x35E1E094u;
constexpr uint32_t kUnprotectTitle = 0x35E1E095u;

const char kPluginsStanza[] = "ksweb-plugins";
const char kGtwStanza[] = "gtwconfig";

// Kinds in the order of the choice page, and in the order of the installed count.
constexpr GTWWebServerKind kChoiceOrder[] = {GTW_WS_IPLANET, GTW_WS_IIS, GTW_WS_QDM,
                                             GTW_WS_APACHE};
// The order matters beyond counting: without a user to ask, the first available kind here becomes
// the type.
constexpr GTWWebServerKind kCountOrder[] = {GTW_WS_IIS, GTW_WS_IPLANET, GTW_WS_QDM,
                                            GTW_WS_APACHE};
// Indexed by the kind's value, not by its position in kChoiceOrder, so reordering the choice page
// needs no change here.
constexpr uint32_t kChoiceIds[] = {0x35E1E08Cu, 0x35E1E08Du, 0x35E1E08Eu, 0x35E1E08Fu};

GTWWebServerFactory g_defaultFactory;
// Process-wide override set by setFactory and not owned here: the object must outlive its use, and
// null brings back the default factory.
GTWWebServerFactory* g_factory = nullptr;

GTWWebServerFactory& factory() { return g_factory != nullptr ? *g_factory : g_defaultFactory; }

// The match is exact, case included, and *kind is written only on success, so callers must test
// the result before using it. The loop relies on the kinds being consecutive values from
// GTW_WS_IIS to GTW_WS_APACHE.
bool kindOf(const std::string& type, GTWWebServerKind* kind) {
    for (int k = GTW_WS_IIS; k <= GTW_WS_APACHE; ++k) {
        if (type == gtwcfg_web_server_type_name(static_cast<GTWWebServerKind>(k))) {
            *kind = static_cast<GTWWebServerKind>(k);
            return true;
        }
    }
    return false;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// The table is indexed by the kind's value, so its order must follow the enumeration. These
// spellings are also what kindOf accepts, and so what a type read from the configuration file has
// to match.
const std::string& gtwcfg_web_server_type_name(GTWWebServerKind kind) {
    static const std::string names[] = {"iis", "iplanet", "qdm", "apache"};
    return names[kind];
}

// No separator is added, so the directory has to end in a slash already. With no directory the
// result is the bare file name, relative to the working directory.
std::string gtwcfg_conf_path() {
    const char* dir = gtw_get_path(GTW_ETC_DIR);
    return std::string(dir != nullptr ? dir : "") + "kswebgtw.conf";
}

// Drops the spaces before each item but keeps those after it, and keeps empty items: "a, b,,c"
// gives "a", "b", "" and "c", and "a," gives "a" and "". Only an empty or all-blank list gives no
// items.
std::vector<std::string> gtwcfg_split_list(const std::string& list) {
    std::vector<std::string> items;
    if (list.find_first_not_of(' ') == std::string::npos) {
        return items;
    }
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start);
        size_t lead = item.find_first_not_of(' ');
        items.push_back(lead == std::string::npos ? std::string() : item.substr(lead));
        if (comma == std::string::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// Items are not escaped, so a name that contains a comma comes back from gtwcfg_split_list as two.
std::string gtwcfg_join_list(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i > 0 ? "," : "") + items[i];
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The factory.

bool GTWWebServerFactory::isAvailable(GTWWebServerKind kind) {
    if (kind != GTW_WS_IIS) {
        return false;
    }
    return GTWIISConfig::isInstalled();
}

// An empty path means the kind has no plug-in file to look for. createConfigurator uses that to
// tell a missing file from an unsupported kind, and showNoneInstalled to skip the kind.
std::string GTWWebServerFactory::pluginFile(GTWWebServerKind kind) {
    return kind == GTW_WS_IIS ? GTWIISConfig::pluginFilePath() : std::string();
}

// The caller owns the result; GTWWebConfig deletes it when the type changes, when options are
// processed again and in its destructor.
GTWWebServerConfig* GTWWebServerFactory::create(GTWWebServerKind kind) {
    switch (kind) {
        case GTW_WS_IPLANET:
            return new GTWiPlanetConfig;
        case GTW_WS_QDM:
            return new GTWApacheQDMConfig;
        case GTW_WS_APACHE:
            return new GTWApacheSSLConfig;
        default:
            // IIS 7 and later take the module; IIS 5 and 6 their own configurator.
            if (GTWIISConfig::getIISVersion() == 7)
                return new GTWIISModuleConfig;
            return new GTWIISISAPIConfig;
    }
}

void GTWWebConfig::setFactory(GTWWebServerFactory* f) { g_factory = f; }

// ---------------------------------------------------------------------------------------
// GTWWebServerConfig.

uint32_t GTWWebServerConfig::processOptions(bool, bool, GTWCmdLine& cmdLine) {
    std::string v;
    if (gtwcfg_find_option(cmdLine, "web_directory", &v)) {
        gtwcfg_validated(cmdLine, "web_directory");
        m_installDir = v;
    }
    // Reset on each call, so the filter is on unless the option is given; then any value but
    // "yes", in either case, turns it off.
    m_iisFilter = true;
    if (gtwcfg_find_option(cmdLine, "iis_filter", &v)) {
        gtwcfg_validated(cmdLine, "iis_filter");
        m_iisFilter = gtwcfg_equals_nocase(v, "yes");
    }
    m_selected.clear();
    if (gtwcfg_find_option(cmdLine, "vhosts", &v)) {
        gtwcfg_validated(cmdLine, "vhosts");
        // With no vhosts option the selection stays empty in an interactive run, which makes
        // requestInformation show the host page. Other runs have no page to fall back on, so they
        // take "all".
        m_selected = v;
    } else if (!isInteractive()) {
        m_selected = "all";
    }
    return 0;
}

uint32_t GTWWebServerConfig::getVirtualHosts(std::string& selected, std::string* others) {
    selected = m_selected;
    if (others != nullptr) {
        *others = m_others;
    }
    return 0;
}

// Names are compared exactly. With "a,b" configured, a selection of "a,a" is not complete although
// it has two names, while "b,a,c" is. With nothing configured the answer is true.
bool GTWWebServerConfig::unconfiguresAll() const {
    // Complete only when every protected host is among the selected ones, whatever the
    // number of names given.
    std::vector<std::string> selected = gtwcfg_split_list(m_selected);
    std::set<std::string> chosen(selected.begin(), selected.end());
    for (const std::string& host : gtwcfg_split_list(m_configured)) {
        if (chosen.count(host) == 0) {
            return false;
        }
    }
    return true;
}

// Selects the hosts as the last loadConfiguredState left them, without reading the file again, so
// unconfiguresAll is true afterwards.
uint32_t GTWWebServerConfig::prepareRollback() {
    m_selected = m_configured;
    m_others.clear();
    return 0;
}

// Fills m_configured from the virtual-host entries of the file and m_servers from discoverServers.
// A file that is absent or cannot be opened is no error; it just leaves nothing recorded.
uint32_t GTWWebServerConfig::loadConfiguredState(bool configuring) {
    m_configured.clear();
    m_servers.clear();
    std::string path = gtwcfg_conf_path();
    bool found = false;
    if (gtw_file_exists(path.c_str())) {
        uint32_t st = 0;
        gtwStanzaFile* h = gtwStzFileOpen(path.c_str(), GTW_STZ_READ_ONLY, &st);
        if (h != nullptr) {
            std::vector<std::string> hosts;
            if (gtwStzMoveStanza(h, kPluginsStanza) &&
                gtwStzMoveEntryInStanza(h, "virtual-host")) {
                do {
                    if (h->stzValue != nullptr) {
                        hosts.emplace_back(h->stzValue);
                    }
                    // Set even for an entry without a value: what counts below is that the file
                    // lists virtual hosts at all.
                    found = true;
                } while (gtwStzIterateEntryInStanza(h, "virtual-host"));
            }
            m_configured = gtwcfg_join_list(hosts);
            if (gtwStzMoveStanza(h, kGtwStanza) && gtwStzMoveEntryInStanza(h, "install-dir") &&
                h->stzValue != nullptr && h->stzValue[0] != '\0') {
                // A recorded directory replaces the one processOptions took from web_directory; a
                // missing or empty entry leaves that one in place.
                m_installDir = h->stzValue;
            }
            gtwStzFileClose(h);
        }
    }
    uint32_t st = discoverServers();
    if (st != 0) {
        return st;
    }
    if (configuring || found) {
        return 0;
    }
    // Unconfiguring with no virtual-host entry on record: each discovered server is taken as
    // protected and selected, which also replaces names given in the vhosts option.
    m_configured = gtwcfg_join_list(m_servers);
    m_selected = m_configured;
    return 0;
}

// Settles m_selected in one of two ways. A selection that came from the options is expanded or
// checked without asking; an empty one, or one made earlier on the page, leads to the page.
uint32_t GTWWebServerConfig::requestInformation(bool configuring, bool) {
    uint32_t s = loadConfiguredState(configuring);
    // Configuring needs the discovered servers, so it stops here. Unconfiguring works from the
    // hosts read from the file and carries the status on in s.
    if (configuring && s != 0) {
        return s;
    }
    std::vector<std::string> configured = gtwcfg_split_list(m_configured);
    // m_hostsAsked tells a page choice from an option. Without it, coming back to the page with a
    // choice already made would check that choice as if it were typed on the command line, and the
    // page would not show again.
    if (!m_selected.empty() && !m_hostsAsked) {
        if (gtwcfg_equals_nocase(m_selected, "all")) {
            if (configuring) {
                // Hosts already protected are left out: with servers "a,b,c" and "b" configured,
                // "all" becomes "a,c".
                std::vector<std::string> fresh;
                for (const std::string& server : m_servers) {
                    if (!contains(configured, server)) {
                        fresh.push_back(server);
                    }
                }
                m_selected = gtwcfg_join_list(fresh);
            } else {
                m_selected = m_configured;
            }
            return s;
        }
        for (const std::string& item : gtwcfg_split_list(m_selected)) {
            // One test for both directions: configuring rejects a host that is already protected,
            // unconfiguring one that is not. The loop goes on after a bad name so that each gets
            // its message, and the status stays kNoSuchHost.
            if (contains(configured, item) == configuring) {
                m_io->message(kMsgNoSuchHost, item.c_str());
                s = kNoSuchHost;
            }
        }
        return s;
    }
    m_hostsAsked = true;
    std::vector<std::string> offered;
    if (configuring) {
        for (const std::string& server : m_servers) {
            if (!contains(configured, server)) {
                offered.push_back(server);
            }
        }
        if (offered.empty()) {
            m_io->message(kAllProtected);
            return kAllProtected;
        }
    } else {
        offered = configured;
    }
    std::vector<const char*> items;
    for (const std::string& o : offered) {
        items.push_back(o.c_str());
    }
    // chooseSeveral takes no count; the list ends at the null pointer. The pointers refer to the
    // strings in offered, which must not change until the call returns.
    items.push_back(nullptr);
    std::string indexes;
    m_io->setPage(hasPreviousPage(), m_selected);
    uint32_t st = m_io->chooseSeveral(configuring ? kProtectTitle : kUnprotectTitle,
                                      items.data(), indexes);
    // Back goes on to the parsing below, because the choice made so far has to be kept; any other
    // non-zero status leaves the earlier selection untouched.
    if (st != 0 && st != GTWCFG_S_BACK) {
        return st;
    }
    s = st;
    std::vector<std::string> chosen;
    // The reply is a text of zero-based indexes: with "a,b,c" offered, "0 2 " selects "a" and "c".
    // Parsing ends at the first thing that is not a number, and an index past the offered hosts is
    // skipped.
    for (const char* p = indexes.c_str(); *p != '\0';) {
        char* end = nullptr;
        unsigned long i = std::strtoul(p, &end, 10);
        if (end == p) {
            break;
        }
        if (i < offered.size()) {
            chosen.push_back(offered[i]);
        }
        p = *end == ' ' ? end + 1 : end;
    }
    m_selected = gtwcfg_join_list(chosen);
    if (s == GTWCFG_S_BACK) {
        return s;  // the choice is kept for the page's next showing
    }
    // The hosts that were open to choice but not taken. Configuring with servers "a,b,c", "b"
    // protected and "a" chosen leaves "c"; unconfiguring "a" from "a,b" leaves "b".
    std::vector<std::string> others;
    if (configuring) {
        for (const std::string& server : m_servers) {
            if (!contains(configured, server) && !contains(chosen, server)) {
                others.push_back(server);
            }
        }
    } else {
        for (const std::string& host : configured) {
            if (!contains(chosen, host)) {
                others.push_back(host);
            }
        }
    }
    m_others = gtwcfg_join_list(others);
    return s;
}

// Each failure shows its own message before returning, so callers need not report it. The file is
// closed on each path once it is open.
uint32_t GTWWebServerConfig::saveInstallDir(bool) {
    std::string path = gtwcfg_conf_path();
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(path.c_str(), GTW_STZ_UPDATE, &st);
    if (h == nullptr) {
        m_io->message(kMsgFileOpen, path.c_str());
        // A null handle must not pass for success, so a zero status from the open is replaced.
        return st != 0 ? st : kOptionsMissing;
    }
    gtwStzAddStanza(h, kGtwStanza);
    if (h->stzStatus != 0) {
        m_io->message(kMsgStanzaAccess, kGtwStanza, path.c_str());
        gtwStzFileClose(h);
        return kOptionsMissing;
    }
    gtwStzAddEntry(h, "install-dir", m_installDir.c_str());
    if (h->stzStatus != 0) {
        m_io->message(kMsgEntryAccess, "install-dir", kGtwStanza, path.c_str());
        gtwStzFileClose(h);
        return kOptionsMissing;
    }
    gtwStzFileClose(h);
    return 0;
}

// ---------------------------------------------------------------------------------------
// GTWWebConfig.

GTWWebConfig::~GTWWebConfig() { delete m_config; }

uint32_t GTWWebConfig::configure(bool firstConfiguration) {
    if (m_config == nullptr) {
        return GTWCFG_S_NOT_INIT;
    }
    // Recorded before the configurator runs. The status is not used, so configuring continues even
    // if the directory could not be written.
    m_config->saveInstallDir(firstConfiguration);
    return m_config->configure(firstConfiguration);
}

uint32_t GTWWebConfig::restartWebServer() {
    return m_config == nullptr ? GTWCFG_S_NOT_INIT : m_config->restartWebServer();
}

uint32_t GTWWebConfig::unconfigure(bool completely) {
    if (m_config == nullptr) {
        return GTWCFG_S_NOT_INIT;
    }
    m_config->saveInstallDir(false);
    return m_config->unconfigure(completely);
}

uint32_t GTWWebConfig::getVirtualHosts(std::string& selected, std::string* others) {
    return m_config == nullptr ? GTWCFG_S_NOT_INIT : m_config->getVirtualHosts(selected, others);
}

uint32_t GTWWebConfig::getDocumentRoot(const std::string& host, std::string& root) {
    return m_config == nullptr ? GTWCFG_S_NOT_INIT : m_config->getDocumentRoot(host, root);
}

uint32_t GTWWebConfig::getQueryContentsProgram(std::string& path) {
    return m_config == nullptr ? GTWCFG_S_NOT_INIT : m_config->getQueryContentsProgram(path);
}

// With no configurator there are no hosts that could stay protected, so the answer is true.
bool GTWWebConfig::unconfiguresAll() const {
    return m_config == nullptr || m_config->unconfiguresAll();
}

uint32_t GTWWebConfig::prepareRollback() {
    return m_config == nullptr ? GTWCFG_S_NOT_INIT : m_config->prepareRollback();
}

// Sets m_type only on success. A file that is absent or cannot be opened is passed over without a
// message, while a missing stanza or entry is reported.
uint32_t GTWWebConfig::readConfiguredWebServerType() {
    std::string path = gtwcfg_conf_path();
    if (!gtw_file_exists(path.c_str())) {
        return kOptionsMissing;
    }
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(path.c_str(), GTW_STZ_READ_ONLY, &st);
    if (h == nullptr) {
        return kOptionsMissing;
    }
    if (!gtwStzMoveStanza(h, kPluginsStanza)) {
        m_io->message(kMsgStanzaAccess, kPluginsStanza, path.c_str());
        gtwStzFileClose(h);
        return kOptionsMissing;
    }
    if (gtwStzMoveEntryInStanza(h, "web-server") && h->stzValue != nullptr) {
        // Taken as written, without checking that it names a known kind; kindOf does that later.
        // It is copied before the file is closed.
        m_type = h->stzValue;
        gtwStzFileClose(h);
        return 0;
    }
    m_io->message(kMsgEntryAccess, "web-server", kPluginsStanza, path.c_str());
    gtwStzFileClose(h);
    return kOptionsMissing;
}

// No kind is available: the message, then each plug-in file that was looked for.
void GTWWebConfig::showNoneInstalled() {
    m_io->message(kMsgNoneInstalled);
    for (GTWWebServerKind k : kCountOrder) {
        std::string file = factory().pluginFile(k);
        if (!file.empty()) {
            m_io->message(kMsgPluginFileMissing, file.c_str());
        }
    }
}

// Overwrites m_config without deleting it, so the caller must have cleared it first. A return of 0
// does not prove that a configurator exists; callers test the pointer.
uint32_t GTWWebConfig::createConfigurator(bool checkAvailable) {
    GTWWebServerKind kind;
    if (!kindOf(m_type, &kind)) {
        return 0;  // no configurator: a type that differs in case names no kind
    }
    if (checkAvailable && !factory().isAvailable(kind)) {
        // A kind this build supports lacks its plug-in file; any other is not supported.
        std::string file = factory().pluginFile(kind);
        if (!file.empty()) {
            m_io->message(kMsgPluginFileMissing, file.c_str());
        } else {
            m_io->message(kMsgNotSupported);
        }
        return kNotSupported;
    }
    m_config = factory().create(kind);
    if (m_config == nullptr) {
        return GTWCFG_S_NO_MEMORY;
    }
    if (hasPreviousPage()) {
        m_config->setHasPreviousPage(true);
    }
    // The configurator shows its messages and pages through the same object as this one, so this
    // must happen before it is asked for anything.
    m_config->setIO(m_io);
    return 0;
}

uint32_t GTWWebConfig::processOptions(bool configuring, bool firstConfiguration,
                                      GTWCmdLine& cmdLine) {
    m_type.clear();
    // Only a first configuration ignores the recorded type. The status is dropped on purpose of
    // the flow below: a failed read leaves m_type empty, and the option and then the available
    // kinds are tried.
    if (!configuring || !firstConfiguration) {
        readConfiguredWebServerType();
    }
    std::string v;
    // A type read from the file wins; the option is then not looked at.
    if (m_type.empty() && gtwcfg_find_option(cmdLine, "web_server", &v)) {
        gtwcfg_validated(cmdLine, "web_server");
        if (gtwcfg_equals_nocase(v, "iis")) {
            m_type = "iis";
        } else if (gtwcfg_equals_nocase(v, "iplanet") || gtwcfg_equals_nocase(v, "sunone")) {
            m_type = "iplanet";
        } else if (gtwcfg_equals_nocase(v, "apache")) {
            m_type = "apache";
        } else if (gtwcfg_equals_nocase(v, "qdm")) {
            m_type = "qdm";
        } else {
            m_io->message(kMsgBadType, v.c_str());
            return kBadType;
        }
    }
    if (m_type.empty()) {
        int count = 0;
        GTWWebServerKind first = GTW_WS_IIS;
        for (GTWWebServerKind k : kCountOrder) {
            if (factory().isAvailable(k)) {
                if (count++ == 0) {
                    first = k;
                }
            }
        }
        // A single available kind needs no question. With IIS and Apache both available, a run
        // without a user takes "iis", while an interactive one leaves the type empty so that
        // chooseWebServerType asks.
        if (count == 1) {
            m_type = gtwcfg_web_server_type_name(first);
        } else if (!isInteractive()) {
            if (count == 0) {
                showNoneInstalled();
                return kNoneInstalled;
            }
            m_type = gtwcfg_web_server_type_name(first);
        }
    }
    // Options may be processed more than once, and createConfigurator would overwrite the pointer.
    delete m_config;
    m_config = nullptr;
    GTWWebServerKind kind;
    if (kindOf(m_type, &kind)) {
        uint32_t st = createConfigurator(true);
        if (st != 0) {
            return st;
        }
    }
    if (m_config != nullptr) {
        return m_config->processOptions(configuring, firstConfiguration, cmdLine);
    }
    // An interactive run may still get its configurator from the type page; any other run has no
    // later chance.
    return isInteractive() ? 0 : GTWCFG_S_NO_MEMORY;
}

// A run without a user also answers true, because requestInformation is where the selected hosts
// are expanded and checked, not just where pages are shown.
bool GTWWebConfig::needsInformation(bool configuring, bool firstConfiguration) {
    if (!isInteractive()) {
        return true;
    }
    if (m_type.empty() || m_pageChoice) {
        return true;
    }
    return m_config != nullptr && m_config->needsInformation(configuring, firstConfiguration);
}

// Does nothing when the type came from the file, an option or a sole available kind. Once the
// choice was made here, m_pageChoice stays set, so a later call asks again even though m_type is
// filled.
uint32_t GTWWebConfig::chooseWebServerType(bool, bool) {
    if (!m_type.empty() && !m_pageChoice) {
        return 0;
    }
    m_pageChoice = true;
    m_type.clear();
    std::vector<uint32_t> ids;
    std::vector<GTWWebServerKind> kinds;
    for (GTWWebServerKind k : kChoiceOrder) {
        if (factory().isAvailable(k)) {
            // ids and kinds grow together, so the index the page returns also finds the kind.
            ids.push_back(kChoiceIds[k]);
            kinds.push_back(k);
        }
    }
    if (ids.empty()) {
        showNoneInstalled();
        return kNoneInstalled;
    }
    uint32_t chosen = 0;
    // With one kind, or no user, the page is skipped and chosen stays 0, the first available kind.
    // The end mark is added only after this test, since it would count as an item.
    if (ids.size() > 1 && isInteractive()) {
        ids.push_back(GTWCFG_END_OF_IDS);
        m_io->setPage(hasPreviousPage());
        uint32_t st = m_io->chooseOneById(kTypeTitle, ids.data(), &chosen);
        m_io->newLine();
        if (st != 0) {
            // m_type is empty at this point, but an earlier configurator is kept in case the user
            // returns and picks the same kind.
            return st;
        }
    }
    m_type = gtwcfg_web_server_type_name(kinds[chosen]);
    // Choosing the same kind again keeps its configurator, and with it the hosts already picked on
    // its page. Another kind needs a new one.
    if (m_config != nullptr && m_config->getTypeName() != m_type) {
        delete m_config;
        m_config = nullptr;
    }
    if (m_config != nullptr) {
        return 0;
    }
    // Availability need not be checked again: the kinds offered were filtered by it above.
    return createConfigurator(false);
}

// Runs the type page and the configurator's page as one sequence. Back on the second returns to
// the first if the type was chosen there; Back on the first goes to the caller.
uint32_t GTWWebConfig::requestInformation(bool configuring, bool firstConfiguration) {
    for (;;) {
        uint32_t st = chooseWebServerType(configuring, firstConfiguration);
        if (st == GTWCFG_S_BACK || st == GTWCFG_S_CANCELLED) {
            return st;
        }
        // A type that names no kind gives no error earlier, only a missing configurator, so the
        // pointer has to be tested before use.
        if (m_config == nullptr) {
            return kNoneInstalled;
        }
        st = m_config->requestInformation(configuring, firstConfiguration);
        if (st != GTWCFG_S_BACK) {
            return st;
        }
        if (!m_pageChoice) {
            return st;  // the type came from the file or an option: nothing to go back to here
        }
    }
}
