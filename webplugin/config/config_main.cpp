#include "webplugin/config/config_main.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/config_log.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/sys_error.h"

namespace {

// Messages and statuses of the engine.
constexpr uint32_t kMsgRspFile = 0x35E1E19Cu;
constexpr uint32_t kMsgBadAction = 0x35E1E1A6u;
constexpr uint32_t kBadAction = 0x35E1E1A7u;
constexpr uint32_t kUsageShort = 0x35E1E140u;
constexpr uint32_t kUsageConfig = 0x35E1E141u;
constexpr uint32_t kOpsConfig = 0x35E1E142u;
constexpr uint32_t kUsageUnconfig = 0x35E1E143u;
constexpr uint32_t kOpsUnconfig = 0x35E1E144u;
constexpr uint32_t kExampleConfig = 0x35E1E1CAu;
constexpr uint32_t kExampleUnconfig = 0x35E1E1CBu;
constexpr uint32_t kHeaderConfig = 0x35E1E145u;
constexpr uint32_t kHeaderUnconfig = 0x35E1E146u;
constexpr uint32_t kMsgTitle = 0x35E1E080u;
constexpr uint32_t kMsgGathering = 0x35E1E081u;
constexpr uint32_t kMsgConfiguring = 0x35E1E082u;
constexpr uint32_t kMsgUnconfiguring = 0x35E1E083u;
constexpr uint32_t kMsgNotConfigured = 0x35E1E0F1u;
constexpr uint32_t kNotConfigured = 0x35E1E1A4u;
constexpr uint32_t kMsgUnknownType = 0x35E1E1B6u;
constexpr uint32_t kMsgBadOption = 0x35E1E1B0u;
constexpr uint32_t kMsgBadRspOption = 0x35E1E1B1u;
constexpr uint32_t kMsgInconsistent = 0x35E1E1B2u;
constexpr uint32_t kMsgInconsistentRsp = 0x35E1E1B3u;
constexpr uint32_t kMsgConfigFailed = 0x35E1E0F2u;
constexpr uint32_t kMsgStarting = 0x35E1E04Au;
constexpr uint32_t kMsgStopping = 0x35E1E04Cu;
constexpr uint32_t kMsgNotStarted = 0x35E1E050u;
constexpr uint32_t kMsgConfigured = 0x35E1E099u;
constexpr uint32_t kMsgRestartNote = 0x35E1E09Du;
constexpr uint32_t kMsgRestartFailed = 0x35E1E18Eu;
constexpr uint32_t kMsgUnconfigFailed = 0x35E1E0F4u;
constexpr uint32_t kMsgUnconfigured = 0x35E1E09Au;
constexpr uint32_t kMsgFileOpen = 0x35E1E0E9u;
constexpr uint32_t kMsgStanzaAccess = 0x35E1E0EAu;
constexpr uint32_t kMsgEntryAccess = 0x35E1E0EBu;
constexpr uint32_t kOptionsMissing = 0x35E1E0ECu;
constexpr uint32_t kActionPrompt = 0x35E1E089u;
constexpr uint32_t kNotValid = 0x35E1E092u;
// Service control.
constexpr uint32_t kScmOpen = 0x35E1E181u;
constexpr uint32_t kSvcOpen = 0x35E1E183u;
constexpr uint32_t kMsgServicesDir = 0x35E1E1CDu;
constexpr uint32_t kMsgNoService = 0x35E1E1CEu;
constexpr uint32_t kMsgServiceAccess = 0x35E1E1CFu;
constexpr uint32_t kMsgStartMissing = 0x35E1E1D2u;
constexpr uint32_t kMsgSvcQuery = 0x35E1E184u;
constexpr uint32_t kSvcQuery = 0x35E1E185u;
constexpr uint32_t kMsgSvcStop = 0x35E1E186u;
constexpr uint32_t kMsgSvcStart = 0x35E1E188u;
constexpr uint32_t kMsgStartTooLong = 0x35E1E18Au;
constexpr uint32_t kMsgStopTooLong = 0x35E1E18Cu;

const char kServiceName[] = "KSWebGTW";
const char kRspStanza[] = "ksgtwcfg";
const char kVersion[] = "7.0.0.1";

// Action kinds of the options: none, config, unconfig.
enum { kKindNone = 0, kKindConfig = 1, kKindUnconfig = 2 };

constexpr GTWConfigOption kConfigTable[] = {
    {0x35E1E147u, "admin_id"},    {0x35E1E148u, "admin_pwd"},      {0x35E1E15Du, "host"},
    {0x35E1E149u, "auth_port"},   {0x35E1E14Au, "web_server"},     {0x35E1E14Bu, "iis_filter"},
    {0, "iis_ext_request_uri"},   {0x35E1E14Cu, "web_directory"},  {0x35E1E14Du, "vhosts"},
    {0x35E1E14Eu, "rspfile"},     {0x35E1E14Fu, "ssl_enable"},     {0x35E1E150u, "keyfile"},
    {0x35E1E151u, "key_pwd"},     {0x35E1E152u, "key_label"},      {0x35E1E153u, "ssl_port"},
    {0x35E1E156u, "usage"},       {0x35E1E157u, "?"},              {0x35E1E154u, "operations"},
    {0x35E1E155u, "help"},        {0x35E1E15Au, "interactive"},    {0x35E1E15Eu, "version"},
    {0, "debug"},
};
constexpr GTWConfigOption kUnconfigTable[] = {
    {0x35E1E147u, "admin_id"}, {0x35E1E148u, "admin_pwd"},   {0x35E1E158u, "force"},
    {0x35E1E159u, "remove"},   {0x35E1E14Du, "vhosts"},      {0x35E1E14Eu, "rspfile"},
    {0x35E1E156u, "usage"},    {0x35E1E157u, "?"},           {0x35E1E154u, "operations"},
    {0x35E1E155u, "help"},     {0x35E1E15Au, "interactive"}, {0, "debug"},
};

constexpr uint32_t kHelpBuckets = 19;

// The lookup table of a help table. Keys refer to the rows' static names; nothing is owned.
template <size_t N>
GTWConfigOptionsHashTable* makeHelpTable(const GTWConfigOption (&rows)[N]) {
    auto* table = new GTWConfigOptionsHashTable;
    if (table->initialize(kHelpBuckets, false) != 0) {
        return table;
    }
    for (const GTWConfigOption& row : rows) {
        auto* key = new GTWStringRef(row.name);
        if (table->insert(key, &row) != 0) {
            delete key;
        }
    }
    return table;
}

struct HelpTable {
    const GTWConfigOptionsHashTable* lookup;
    uint32_t header;
};

std::string errorText(uint32_t status) {
    char buf[1024] = "";
    int st = 0;
    ks_error_inq_text_utf8_n(status, buf, sizeof buf, &st);
    return buf;
}

bool isPending(svcmgr::State s) {
    return s == svcmgr::kStartPending || s == svcmgr::kStopPending ||
           s == svcmgr::kContinuePending || s == svcmgr::kPausePending;
}
bool isStopPending(svcmgr::State s) { return s == svcmgr::kStopPending; }
bool isStartPending(svcmgr::State s) { return s == svcmgr::kStartPending; }

// Copies from to a new file beside to and renames it over to, so that to is either the old
// file or a complete copy with from's permissions; 0 or an errno value.
int copyComplete(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    struct stat source {};
    if (::fstat(in, &source) != 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    std::string tmpl = to + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int out = ::mkstemp(name.data());
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n && err == 0;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR) {
                err = errno;
            } else if (w > 0) {
                done += w;
            }
        }
        if (err != 0) {
            break;
        }
    }
    ::close(in);
    if (err == 0 && ::fchmod(out, source.st_mode & 0777) != 0) {
        err = errno;
    }
    if (err == 0 && ::fsync(out) != 0) {
        err = errno;
    }
    if (::close(out) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::rename(name.data(), to.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(name.data());
    }
    return err;
}

// Hands the file to the server's account when that account exists; a failure leaves it with
// the caller's.
void giveToServer(const std::string& path) {
    struct passwd* pw = ::getpwnam("kswebgtw");
    if (pw != nullptr) {
        if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return;
        }
    }
}

}  // namespace

GTWConfigMain::GTWConfigMain() : m_proxyFactory(gtwcfg_default_proxy_config) {}

// The tables live until the process ends, as do the key objects they hold.
const GTWConfigOptionsHashTable& GTWConfigMain::helpTableConfig() {
    static const GTWConfigOptionsHashTable* table = makeHelpTable(kConfigTable);
    return *table;
}

const GTWConfigOptionsHashTable& GTWConfigMain::helpTableUnconfig() {
    static const GTWConfigOptionsHashTable* table = makeHelpTable(kUnconfigTable);
    return *table;
}

void GTWConfigMain::initMessages(const char* argv0) { gtwmsg_init(argv0, 0); }

std::string gtwcfg_services_dir() {
    const char* dir = gtw_get_path(GTW_ETC_DIR);
    return std::string(dir != nullptr ? dir : "") + "services";
}

void gtwcfg_report_services_dir(GTWConfigIO& io, int err) {
    io.message(kMsgServicesDir, gtwcfg_services_dir().c_str(), gtw_sys_error_utf8_string(err),
               err);
}

void gtwcfg_report_service_access(GTWConfigIO& io, const char* name, int err) {
    const std::string dir = gtwcfg_services_dir();
    if (err == ENOENT) {
        io.message(kMsgNoService, name, (dir + "/" + name + ".service").c_str());
    } else {
        io.message(kMsgServiceAccess, name, dir.c_str(), gtw_sys_error_utf8_string(err), err);
    }
}

std::string gtwcfg_supervisor_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/ks-svcsup";
}

void GTWConfigMain::showUsage(GTWConfigIO& io, int kind, const std::string& program) {
    io.message(kind == kKindConfig ? kUsageConfig
                                   : kind == kKindUnconfig ? kUsageUnconfig : kUsageShort,
               program.c_str());
}

// -usage and -?: the usage of each action asked for with its example, as -help describes them;
// without -action, the short usage and both actions'.
void GTWConfigMain::showUsageWithExamples(GTWConfigIO& io, int kind, const std::string& program) {
    if (kind == kKindNone) {
        io.message(kUsageShort, program.c_str());
        io.newLine();
    }
    if (kind != kKindUnconfig) {
        io.message(kUsageConfig, program.c_str());
        io.message(kExampleConfig, program.c_str());
    }
    if (kind == kKindNone) {
        io.newLine();
    }
    if (kind != kKindConfig) {
        io.message(kUsageUnconfig, program.c_str());
        io.message(kExampleUnconfig, program.c_str());
    }
}

// -operations: the options of each action asked for; without -action, of both.
void GTWConfigMain::showOperations(GTWConfigIO& io, int kind, const std::string& program) {
    if (kind != kKindUnconfig) {
        io.message(kOpsConfig, program.c_str());
    }
    if (kind != kKindConfig) {
        io.message(kOpsUnconfig, program.c_str());
    }
}

bool gtwcfg_asks_for_usage(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            break;
        }
        const std::string w = argv[i];
        if (w == "-usage" || w == "-?" || w == "-operations" || w == "-help" || w == "--help") {
            return true;
        }
    }
    return false;
}

void GTWConfigMain::showHelp(GTWConfigIO& io, int kind, const std::string& value) {
    std::vector<HelpTable> tables;
    if (kind != kKindUnconfig) {
        tables.push_back({&helpTableConfig(), kHeaderConfig});
    }
    if (kind != kKindConfig) {
        tables.push_back({&helpTableUnconfig(), kHeaderUnconfig});
    }
    if (!value.empty()) {
        size_t start = 0;
        for (;;) {
            size_t comma = value.find(',', start);
            std::string name = value.substr(start, comma == std::string::npos
                                                       ? std::string::npos
                                                       : comma - start);
            name.erase(0, name.find_first_not_of(' ') == std::string::npos
                              ? name.size()
                              : name.find_first_not_of(' '));
            bool shown = false;
            for (const HelpTable& t : tables) {
                const GTWConfigOption* row = t.lookup->findValue(GTWStringRef(name.c_str()));
                if (!shown && row != nullptr && row->helpId != 0) {
                    io.message(row->helpId);
                    shown = true;
                }
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        io.newLine();
        return;
    }
    // The full listing walks the lookup table: bucket by bucket, so not in the rows' order.
    for (const HelpTable& t : tables) {
        io.message(t.header);
        for (auto it = t.lookup->begin(); !it.atEnd(); ++it) {
            if (it.value()->helpId != 0) {
                io.message(it.value()->helpId);
            }
        }
        io.newLine();
    }
}

uint32_t GTWConfigMain::run(GTWConfigIO& io, int argc, const char* const* argv) {
    std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    size_t cut = program.find_last_of("/\\");
    if (cut != std::string::npos) {
        program.erase(0, cut + 1);
    }
    gtwmsg_init(program.empty() ? "ksgtwcfg" : program.c_str(), 0);
    GTWConfig::resetStatics();

    GTWCmdLine cmdLine;
    uint32_t st = cmdLine.initialize(argc, argv);
    if (st != 0) {
        return st;
    }
    std::string v;
    if (gtwcfg_find_option(cmdLine, "rspfile", &v)) {
        gtwcfg_validated(cmdLine, "rspfile");
        st = cmdLine.loadRspFile(GTWStringRef(v.c_str()), GTWStringRef(kRspStanza));
        if (st != 0) {
            io.message(kMsgRspFile, v.c_str(), errorText(st).c_str(), st);
            return st;
        }
    }
    bool debug = false;
    if (gtwcfg_find_option(cmdLine, "debug", &v)) {
        debug = gtwcfg_equals_nocase(v, "yes");
        gtwcfg_validated(cmdLine, "debug");
    }
    io.setDebug(debug);

    int kind = kKindNone;
    if (gtwcfg_find_option(cmdLine, "action", &v)) {
        if (v == "config") {
            kind = kKindConfig;
        } else if (v == "unconfig") {
            kind = kKindUnconfig;
        } else {
            io.message(kMsgBadAction, v.c_str());
            io.message(kUsageShort, program.c_str());
            return kBadAction;
        }
        gtwcfg_validated(cmdLine, "action");
    }
    if (gtwcfg_find_option(cmdLine, "usage", nullptr) ||
        gtwcfg_find_option(cmdLine, "?", nullptr)) {
        showUsageWithExamples(io, kind, program);
        return 0;
    }
    if (gtwcfg_find_option(cmdLine, "operations", nullptr)) {
        showOperations(io, kind, program);
        return 0;
    }
    // "--help" is the word "-help" after the option's dash.
    if (gtwcfg_find_option(cmdLine, "help", &v) || gtwcfg_find_option(cmdLine, "-help", &v)) {
        if (v.empty()) {
            showUsage(io, kind, program);
        }
        showHelp(io, kind, v);
        return 0;
    }

    GTWWebConfig web;
    web.setIO(&io);
    std::unique_ptr<GTWConfig> proxy = m_proxyFactory(web);
    if (proxy == nullptr) {
        return GTWCFG_S_NO_MEMORY;
    }
    proxy->setIO(&io);

    int action = -1;
    int force = -1;
    st = getAction(io, cmdLine, &action, &force);
    if (st != 0) {
        if (st == GTWCFG_S_BAD_ARGS) {
            showUsage(io, action == 1 ? kKindConfig : action == 0 ? kKindUnconfig : kKindNone,
                      program);
        }
        return st;
    }
    if (force == 1) {
        GTWConfig::setForce(true);
    }
    io.progress(kMsgTitle);
    m_confPath = gtwcfg_conf_path();
    m_templatePath = m_confPath + ".template";
    bool actionGiven = action != -1;

    for (;;) {
        if (!actionGiven) {
            web.setHasPreviousPage(true);
            st = chooseAction(io, &action);
            if (st != 0) {
                return st;
            }
        }
        if (action == 0 && !gtw_file_exists(m_confPath.c_str())) {
            io.message(kMsgNotConfigured);
            return kNotConfigured;
        }
        st = gatherInformation(io, action == 1, cmdLine, *proxy, web);
        if (st == GTWCFG_S_BACK) {
            continue;
        }
        if (st != 0) {
            return st;
        }
        if (action == 0) {
            return unconfigurePlugin(io, *proxy, web);
        }
        bool first = false;
        bool mayRollBack = false;
        st = configurePlugin(io, *proxy, web, &first, &mayRollBack);
        if (first && st != 0 && mayRollBack && st != GTWCFG_S_BAD_ARGS &&
            st != GTWCFG_S_ALREADY_CONFIGURED && st != GTWCFG_S_START_FAILED) {
            web.prepareRollback();
            unconfigurePlugin(io, *proxy, web);
        }
        return st;
    }
}

uint32_t GTWConfigMain::getAction(GTWConfigIO&, GTWCmdLine& cmdLine, int* action, int* force) {
    std::string v;
    if (gtwcfg_find_option(cmdLine, "action", &v)) {
        gtwcfg_validated(cmdLine, "action");
        if (v == "config") {
            *action = 1;
        } else if (v == "unconfig") {
            *action = 0;
        } else {
            return GTWCFG_S_BAD_ARGS;
        }
    }
    if (gtwcfg_find_option(cmdLine, "force", &v)) {
        gtwcfg_validated(cmdLine, "force");
        if (*action != 0) {
            return GTWCFG_S_BAD_ARGS;
        }
        if (gtwcfg_equals_nocase(v, "yes")) {
            *force = 1;
        } else if (gtwcfg_equals_nocase(v, "no")) {
            *force = 0;
        } else {
            return GTWCFG_S_BAD_ARGS;
        }
    }
    return 0;
}

uint32_t GTWConfigMain::chooseAction(GTWConfigIO& io, int* action) {
    std::string value;
    for (;;) {
        uint32_t st = io.promptString(kActionPrompt, value, false);
        if (st != 0) {
            return st;
        }
        if (value == "c" || value == "u") {
            *action = value == "c" ? 1 : 0;
            io.newLine();
            return 0;
        }
        io.message(kNotValid);
    }
}

uint32_t GTWConfigMain::gatherInformation(GTWConfigIO& io, bool configuring,
                                          GTWCmdLine& cmdLine, GTWConfig& proxy,
                                          GTWWebConfig& web) {
    bool first = !gtw_file_exists(m_confPath.c_str());
    io.progress(kMsgGathering);
    std::string v;
    bool interactive = true;
    if (gtwcfg_find_option(cmdLine, "interactive", &v)) {
        interactive = gtwcfg_equals_nocase(v, "yes");
        gtwcfg_validated(cmdLine, "interactive");
    }
    GTWConfig::setInteractive(interactive);
    std::string cmdName;
    GTWStringRef nameRef;
    if (cmdLine.getCmdName(nameRef) == 0) {
        cmdName.assign(nameRef.getData(), nameRef.getLen());
    }
    int usageKind = configuring ? kKindConfig : kKindUnconfig;
    uint32_t st = web.processOptions(configuring, first, cmdLine);
    if (st == 0) {
        st = proxy.processOptions(configuring, first, cmdLine);
    }
    if (st != 0) {
        if (st == GTWCFG_S_BAD_ARGS) {
            showUsage(io, usageKind, cmdName);
        }
        return st;
    }
    auto& invalid = cmdLine.invalidOptionsUTF8();
    if (!invalid.begin().atEnd()) {
        if (web.configurator() == nullptr) {
            io.message(kMsgUnknownType);
        }
        for (auto it = invalid.begin(); !it.atEnd(); ++it) {
            std::string name(it.key()->getData(), it.key()->getLen());
            const auto* opt = it.value();
            if (opt->rspFile.getLen() > 0) {
                io.message(kMsgBadRspOption, name.c_str(), opt->rspStanza.getData(),
                           opt->rspFile.getData());
            } else {
                io.message(kMsgBadOption, name.c_str());
            }
            io.newLine();
        }
        io.newLine();
        showUsage(io, usageKind, cmdName);
        return GTWCFG_S_BAD_ARGS;
    }
    auto& dups = cmdLine.duplicateOptionsUTF8();
    if (!dups.begin().atEnd()) {
        for (auto it = dups.begin(); !it.atEnd(); ++it) {
            std::string name(it.key()->getData(), it.key()->getLen());
            std::string kept;
            gtwcfg_find_option(cmdLine, name.c_str(), &kept);
            const auto* opt = it.value();
            // A password's values are neither shown nor logged.
            std::string later = opt->value.getData() != nullptr ? opt->value.getData() : "";
            later = gtwcfg_printable_value(name.c_str(), later.c_str());
            kept = gtwcfg_printable_value(name.c_str(), kept.c_str());
            if (opt->rspFile.getLen() > 0) {
                io.message(kMsgInconsistentRsp, later.c_str(), name.c_str(),
                           opt->rspStanza.getData(), opt->rspFile.getData(), kept.c_str());
            } else {
                io.message(kMsgInconsistent, later.c_str(), name.c_str(), kept.c_str());
            }
            io.newLine();
        }
        io.newLine();
        showUsage(io, usageKind, cmdName);
        return GTWCFG_S_BAD_ARGS;
    }
    GTWConfig* pages[] = {&web, &proxy};
    const int count = 2;
    bool requested[count] = {false, false};
    int i = 0;
    uint32_t d = 0;
    for (;;) {
        if (i > 0 && (requested[i - 1] || pages[i - 1]->hasPreviousPage())) {
            pages[i]->setHasPreviousPage(true);
        }
        if (pages[i]->needsInformation(configuring, first)) {
            requested[i] = true;
            if (i > 0) {
                pages[i]->setHasPreviousPage(true);
            }
            io.trace("Requesting information for element %d.\n", i);
            d = pages[i]->requestInformation(configuring, first);
        }
        if (d == GTWCFG_S_BACK) {
            if (--i < 0) {
                return GTWCFG_S_BACK;
            }
            continue;
        }
        if (d != 0) {
            io.trace("Failed to request information for element %d: %s (error: %#x)\n", i,
                     errorText(d).c_str(), d);
            return d;
        }
        io.trace("Successfully requested information for element %d\n", i);
        if (++i == count) {
            return 0;
        }
    }
}

uint32_t GTWConfigMain::backUp(GTWConfigIO& io) {
    std::string backup = m_confPath + ".bak";
    int err = copyComplete(m_confPath, backup);
    if (err != 0) {
        io.message(kMsgFileOpen, backup.c_str());
        return kMsgFileOpen;
    }
    giveToServer(backup);
    return 0;
}

uint32_t GTWConfigMain::configurePlugin(GTWConfigIO& io, GTWConfig& proxy, GTWWebConfig& web,
                                        bool* firstConfiguration, bool* mayRollBack) {
    bool first = !gtw_file_exists(m_confPath.c_str());
    *firstConfiguration = first;
    *mayRollBack = false;
    io.setBuffered(true);
    io.progress(kMsgConfiguring);
    io.beginStep(kMsgConfiguring);
    auto fail = [&](uint32_t msg, uint32_t status) {
        io.endStep();
        io.message(msg);
        io.setBuffered(false);
        io.flushMessages();
        return status;
    };
    // The file steps come first; when one fails nothing else has changed.
    if (first) {
        if (copyComplete(m_templatePath, m_confPath) != 0) {
            io.message(kMsgFileOpen, m_templatePath.c_str());
            return fail(kMsgConfigFailed, kMsgFileOpen);
        }
        giveToServer(m_confPath);
    } else {
        uint32_t st = backUp(io);
        if (st != 0) {
            return fail(kMsgConfigFailed, st);
        }
        controlServer(0, io);
    }
    *mayRollBack = true;
    uint32_t st = web.configure(first);
    if (st == 0) {
        st = proxy.configure(first);
    }
    if (st == 0) {
        st = writeVersion(io);
    }
    if (st != 0) {
        return fail(kMsgConfigFailed, st);
    }
    io.progress(kMsgStarting);
    st = controlServer(first ? 1 : 2, io);
    if (st != 0) {
        return fail(kMsgNotStarted, st);
    }
    *mayRollBack = false;
    uint32_t r = web.restartWebServer();
    io.endStep();
    if (r == 0) {
        io.newLine();
        io.message(kMsgConfigured);
    } else if (r == GTWCFG_S_NOT_SUPPORTED) {
        io.newLine();
        io.message(kMsgRestartNote);
        io.newLine();
        io.message(kMsgConfigured);
        r = 0;
    } else {
        io.message(kMsgRestartFailed, errorText(r).c_str(), r);
    }
    io.setBuffered(false);
    io.flushMessages();
    return r;
}

uint32_t GTWConfigMain::unconfigurePlugin(GTWConfigIO& io, GTWConfig& proxy, GTWWebConfig& web) {
    io.setBuffered(true);
    io.progress(kMsgGathering);
    io.progress(kMsgUnconfiguring);
    io.beginStep(kMsgUnconfiguring);
    // The backup comes before anything changes; without it nothing is taken back.
    uint32_t st = backUp(io);
    if (st != 0) {
        io.endStep();
        io.message(kMsgUnconfigFailed);
        io.setBuffered(false);
        io.flushMessages();
        return st;
    }
    io.progress(kMsgStopping);
    controlServer(0, io);
    bool completely = web.unconfiguresAll();
    uint32_t rw = web.unconfigure(completely);
    uint32_t rp = proxy.unconfigure(completely);
    if (completely && rw == 0 && rp == 0) {
        gtw_file_remove(m_confPath.c_str());
        // The upgrade's copy of the file goes with the file it belongs to.
        std::string upgradeCopy = m_confPath + ".bck";
        if (gtw_file_exists(upgradeCopy.c_str())) {
            gtw_file_remove(upgradeCopy.c_str());
        }
    } else if (!completely) {
        io.progress(kMsgStarting);
        controlServer(1, io);
    }
    uint32_t r = web.restartWebServer();
    io.endStep();
    if (rw != 0 || rp != 0) {
        io.message(kMsgUnconfigFailed);
    } else {
        if (r != 0) {
            io.newLine();
            io.message(kMsgRestartNote);
        }
        io.newLine();
        io.message(kMsgUnconfigured);
    }
    io.setBuffered(false);
    io.flushMessages();
    return rw != 0 ? rw : rp;
}

uint32_t GTWConfigMain::writeVersion(GTWConfigIO& io) {
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(m_confPath.c_str(), GTW_STZ_UPDATE, &st);
    if (h == nullptr) {
        io.message(kMsgFileOpen, m_confPath.c_str());
        return st != 0 ? st : kOptionsMissing;
    }
    gtwStzAddStanza(h, "gtwconfig");
    if (h->stzStatus != 0) {
        io.message(kMsgStanzaAccess, "gtwconfig", m_confPath.c_str());
        gtwStzFileClose(h);
        return kOptionsMissing;
    }
    gtwStzAddEntry(h, "version", kVersion);
    if (h->stzStatus != 0) {
        io.message(kMsgEntryAccess, "version", "gtwconfig", m_confPath.c_str());
        gtwStzFileClose(h);
        return kOptionsMissing;
    }
    gtwStzFileClose(h);
    return 0;
}

bool GTWConfigMain::waitPending(const std::string& name, svcmgr::State* state,
                                int* queryError, bool (*pending)(svcmgr::State)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_waitBudgetMs);
    while (pending(*state)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_waitPollMs));
        if (int e = m_services->queryState(name, state); e != 0) {
            *queryError = e;
            return true;
        }
    }
    return true;
}

void GTWConfigMain::showServerLogTail(GTWConfigIO& io) {
    std::string conf = m_confPath.empty() ? gtwcfg_conf_path() : m_confPath;
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(conf.c_str(), GTW_STZ_READ_ONLY, &st);
    if (h == nullptr) {
        return;
    }
    if (!gtwStzMoveStanza(h, "ksweb-plugins") || !gtwStzMoveEntryInStanza(h, "log-file")) {
        gtwStzFileClose(h);
        return;
    }
    // Only a file name counts: the log stays in the log directory.
    std::string file = h->stzValue != nullptr ? gtw_basename(h->stzValue) : "";
    gtwStzFileClose(h);
    if (file.empty()) {
        file = "msg__kswebgtw.log";
    }
    const char* dir = gtw_get_path(GTW_LOG_DIR);
    std::string path = std::string(dir != nullptr ? dir : "") + file;
    // The slots are the caller's to free, whether or not the file could be read.
    char* slots[3] = {nullptr, nullptr, nullptr};
    bool read = gtw_file_tail(path.c_str(), 3, slots) == 0;
    for (char* line : slots) {
        if (read && line != nullptr && line[0] != '\0') {
            io.error(line);
        }
        std::free(line);
    }
    if (read) {
        io.newLine();
    }
}

uint32_t GTWConfigMain::controlServer(int mode, GTWConfigIO& io) {
    int opened = m_services == nullptr ? ENOSYS : m_services->open();
    if (opened != 0) {
        gtwcfg_report_services_dir(io, opened);
        return kScmOpen;
    }
    const std::string name = kServiceName;
    if (int e = m_services->openService(name); e != 0) {
        gtwcfg_report_service_access(io, kServiceName, e);
        return kSvcOpen;
    }
    uint32_t result = 0;
    svcmgr::State state = svcmgr::kStopped;
    int queryError = 0;
    auto queryFailure = [&](int e) {
        io.message(kMsgSvcQuery, kServiceName, gtw_sys_error_utf8_string(e), e);
    };
    if (int e = m_services->queryState(name, &state); e != 0) {
        queryFailure(e);
        result = kSvcQuery;
    } else if (!waitPending(name, &state, &queryError, isPending)) {
        bool starting = state == svcmgr::kStartPending;
        io.message(starting ? kMsgStartTooLong : kMsgStopTooLong, kServiceName,
                   m_waitBudgetMs / 1000);
        result = starting && mode != 0 ? GTWCFG_S_START_FAILED : GTWCFG_S_STOP_FAILED;
        if (result == GTWCFG_S_START_FAILED) {
            showServerLogTail(io);
        }
        return result;
    } else if (queryError != 0) {
        queryFailure(queryError);
        result = kSvcQuery;
    }
    if (mode == 0 || mode == 2) {
        if (state != svcmgr::kStopped) {
            if (int e = m_services->stop(name); e != 0) {
                io.message(kMsgSvcStop, kServiceName, gtw_sys_error_utf8_string(e), e);
                return GTWCFG_S_STOP_FAILED;
            }
            if (int e = m_services->queryState(name, &state); e != 0) {
                queryFailure(e);
                return GTWCFG_S_STOP_FAILED;
            }
            queryError = 0;
            if (!waitPending(name, &state, &queryError, isStopPending)) {
                io.message(kMsgStopTooLong, kServiceName, m_waitBudgetMs / 1000);
                return GTWCFG_S_STOP_FAILED;
            }
            if (queryError != 0) {
                queryFailure(queryError);
                return GTWCFG_S_STOP_FAILED;
            }
        }
    }
    if ((mode == 1 || mode == 2) && state != svcmgr::kStartPending &&
        state != svcmgr::kRunning) {
        auto startFailure = [&](int e) {
            // A missing supervisor or program is named rather than the error it leads to.
            std::string missing = m_services->missingForStart(name);
            if (!missing.empty()) {
                io.message(kMsgStartMissing, kServiceName, missing.c_str());
            } else {
                io.message(kMsgSvcStart, kServiceName, gtw_sys_error_utf8_string(e), e);
            }
            showServerLogTail(io);
            return GTWCFG_S_START_FAILED;
        };
        if (int e = m_services->start(name); e != 0) {
            return startFailure(e);
        }
        // The start counts once the server says it is ready.
        if (int e = m_services->queryState(name, &state); e != 0) {
            queryFailure(e);
            return kSvcQuery;
        }
        queryError = 0;
        if (!waitPending(name, &state, &queryError, isStartPending)) {
            io.message(kMsgStartTooLong, kServiceName, m_waitBudgetMs / 1000);
            showServerLogTail(io);
            return GTWCFG_S_START_FAILED;
        }
        if (queryError != 0) {
            queryFailure(queryError);
            return kSvcQuery;
        }
        if (state != svcmgr::kRunning) {
            return startFailure(ECHILD);  // the program ended before it was ready
        }
    }
    return result;
}
