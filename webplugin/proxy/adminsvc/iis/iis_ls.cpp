#include "webplugin/proxy/adminsvc/iis/iis_ls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/ls_cmd_xml.h"
#include "webplugin/core/system/adsi_object.h"

namespace {

constexpr uint32_t kNoResource = 0x35F02033u;
constexpr uint32_t kNotAvailable = 0x35F02002u;
constexpr uint32_t kOpenFailed = 0x35F02005u;
constexpr uint32_t kDirectoryFailed = 0x35E1E0E7u;
constexpr uint32_t kNoObject = 0x35F02032u;
const char kW3SVC[] = "IIS://LocalHost/W3SVC";
const char kUsage[] =
    "usage: ksgtw-iis-ls -vhost <site name> -path <path> [-log <log file>] [-d]\n"
    "       ksgtw-iis-ls -v | -help\n"
    "  -vhost <site name>  the IIS site, by its descriptive name (words up to the next option)\n"
    "  -path <path>        the path inside the site, \"/\" for its root (words up to the next\n"
    "                      option)\n"
    "  -log <log file>     the log file (default msg__kswebgtw-ls.log in the log directory)\n"
    "  -d                  describe the path itself instead of listing what it holds\n"
    "  -v                  print the banner\n"
    "  -help               print this text\n"
    "Lists one XML object per line on standard output; exit status 0, or 1 on a usage error\n"
    "or a failed listing.\n";

// The metabase object of a path, or null with the status in *st.
std::unique_ptr<GTWADObject> open_object(const std::string& path, uint32_t* st) {
    auto object = std::make_unique<GTWADObject>(ks_utf8_to_utf16(path).c_str(), *st);
    if (*st != 0)
        object.reset();
    return object;
}

std::string utf8(const GTWSysWString& text) {
    return ks_utf16_to_utf8(std::u16string(text.getData(), static_cast<size_t>(text.getLen())));
}

bool class_of(GTWADObject& object, std::string* cls) {
    GTWSysWString text;
    if (object.getClass(text) != 0)
        return false;
    *cls = utf8(text);
    return true;
}

bool text_property(GTWADObject& object, const char16_t* name, std::string* out) {
    GTWSysWString text;
    if (object.getProperty(GTWSysWStringRef(name), text) != 0)
        return false;
    *out = utf8(text);
    return true;
}

// The children of an object with their classes, in metabase order.
uint32_t children_of(GTWADObject& object, std::vector<std::pair<std::string, std::string>>* out) {
    uint32_t st = object.begin();
    GTWADObject* child = nullptr;
    while (st == 0 && object.next(child, st)) {
        std::unique_ptr<GTWADObject> held(child);
        GTWSysWString name;
        std::string cls;
        if (child->getName(name) == 0 && class_of(*child, &cls))
            out->emplace_back(utf8(name), cls);
    }
    return st == 0x35F02030u ? 0 : st;
}

std::string g_logPath;

// Writes the message's catalogue text, formatted, to the tool's log (standard output when the
// log cannot be opened); nothing when the catalogue has no text.
void log_line(uint32_t message, ...) {
    error_status_t st = 0;
    char* text = ks_msg_get_msg(message, &st);
    if (text == nullptr || st != 0) {
        free(text);
        return;
    }
    const int fd = open(g_logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (f == nullptr && fd >= 0) {
        close(fd);
    }
    va_list args;
    va_start(args, message);
    vfprintf(f != nullptr ? f : stdout, text, args);
    va_end(args);
    fputc('\n', f != nullptr ? f : stdout);
    if (f != nullptr)
        fclose(f);
    free(text);
}

std::string normalise(const std::string& s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

using Table = std::map<std::string, std::string>;

// The object of a file; false (after the log line) when it cannot be examined.
bool file_object(const std::string& parent, const std::string& name, std::string* xml) {
    const std::string file = parent.empty() ? name : parent + "/" + name;
    struct stat sb;
    if (stat(file.c_str(), &sb) != 0) {
        int e = errno;
        log_line(kOpenFailed, file.c_str(), strerror(e), e);
        return false;
    }
    int type = S_ISDIR(sb.st_mode) ? 0 : (sb.st_mode & S_IXUSR) ? 2 : 3;
    std::string shown = name;
    if (parent.empty()) {
        size_t cut = name.find_last_of("/\\");
        if (cut != std::string::npos && cut + 1 < name.size())
            shown = name.substr(cut + 1);
    }
    *xml = gtw_ls_cmd_generate_xml(shown, type, true);
    return true;
}

uint32_t walk(const std::string& p, const std::string& r, bool describe, FILE* out) {
    if (!r.empty()) {
        const size_t slash = r.find('/');
        const std::string segment = r.substr(0, slash);
        const std::string rest = slash == std::string::npos ? "" : r.substr(slash + 1);
        uint32_t st = walk(p + "/" + segment, rest, describe, out);
        if (st != kNoResource)
            return st;
    }
    uint32_t st = 0;
    std::unique_ptr<GTWADObject> object = open_object(p, &st);
    if (object == nullptr)
        return kNoResource;
    std::string cls;
    if (!class_of(*object, &cls))
        return kNotAvailable;
    if (cls == "IIsWebDirectory")
        return kNoResource;
    if (cls != "IIsWebVirtualDir")
        return 0;
    std::string physical;
    if (!text_property(*object, u"Path", &physical))
        return kNotAvailable;
    const std::string target = r.empty() ? physical : physical + "/" + r;
    if (describe) {
        std::string xml;
        if (!file_object("", target, &xml))
            return kNotAvailable;
        fprintf(out, "%s\n", xml.c_str());
        return 0;
    }
    Table table;
    gtw_dir_listing* listing = nullptr;
    st = gtw_opendir(target.c_str(), &listing);
    if (st == 0) {
        while (const char* name = gtw_readdir(listing)) {
            std::string xml;
            if (table.count(name) == 0 && file_object(target, name, &xml))
                table.emplace(name, xml);
        }
        gtw_closedir(listing);
    } else if (st != kNoResource) {
        char text[1024] = {};
        int tst = 0;
        ks_error_inq_text_n(st, text, sizeof text, &tst);
        log_line(kDirectoryFailed, target.c_str(), text, st);
        return st;
    }
    std::unique_ptr<GTWADObject> here = open_object(r.empty() ? p : p + "/" + r, &st);
    if (here != nullptr) {
        std::vector<std::pair<std::string, std::string>> children;
        st = children_of(*here, &children);
        if (st != 0)
            return st;
        for (const auto& [name, childClass] : children) {
            if (table.count(name) != 0)
                continue;
            const int type = childClass == "IIsWebDirectory" ? 0 : childClass == "IIsWebVirtualDir" ? 1 : 3;
            table.emplace(name, gtw_ls_cmd_generate_xml(name, type, true));
        }
    } else if (st != kNoObject) {
        return st;
    }
    for (const auto& [name, xml] : table)
        fprintf(out, "%s\n", xml.c_str());
    return 0;
}

}  // namespace

bool gtw_iis_ls_parse(const std::vector<std::string>& words, GTWIISLsOptions* out) {
    std::string* collecting = nullptr;
    bool seen[3] = {false, false, false};
    for (const auto& w : words) {
        int which = w == "-path" ? 0 : w == "-vhost" ? 1 : w == "-log" ? 2 : -1;
        if (which >= 0) {
            std::string* value = which == 0 ? &out->path : which == 1 ? &out->vhost : &out->log;
            // Naming an option again once its value has a word is a usage error.
            if (seen[which] && !value->empty())
                return false;
            seen[which] = true;
            if (which == 2)
                out->haveLog = true;
            collecting = value;
        } else if (w == "-d") {
            out->describe = true;
        } else if (w == "-v") {
            out->banner = true;
            collecting = nullptr;
        } else if (w == "-help" || w == "--help") {
            out->help = true;
            collecting = nullptr;
        } else if (collecting != nullptr) {
            if (!collecting->empty())
                *collecting += ' ';
            *collecting += w;
        } else {
            return false;
        }
    }
    return true;
}

bool gtw_iis_ls_complete(const GTWIISLsOptions& options) {
    return !options.vhost.empty() && !options.path.empty();
}

int gtw_iis_ls_list(const GTWIISLsOptions& options, FILE* out) {
    if (GTWADSI::initialize() != 0)
        return 1;
    std::string site;
    uint32_t st = 0;
    if (std::unique_ptr<GTWADObject> w3svc = open_object(kW3SVC, &st)) {
        std::vector<std::pair<std::string, std::string>> children;
        children_of(*w3svc, &children);
        for (const auto& [name, cls] : children) {
            std::string comment;
            std::unique_ptr<GTWADObject> c = cls == "IIsWebServer" ? open_object(std::string(kW3SVC) + "/" + name, &st) : nullptr;
            if (c == nullptr || !text_property(*c, u"ServerComment", &comment))
                continue;
            if (normalise(comment) == options.vhost) {
                site = name;
                break;
            }
        }
    }
    st = 0;
    if (!site.empty()) {
        size_t skip = options.path.find_first_not_of('/');
        const std::string path = skip == std::string::npos ? "" : options.path.substr(skip);
        st = walk(std::string(kW3SVC) + "/" + site + "/Root", path, options.describe, out);
    }
    GTWADSI::shutdown();
    return st != 0 ? 1 : 0;
}

int gtw_iis_ls(int argc, char** argv) {
    gtwmsg_init(argc > 0 ? argv[0] : "ksgtw-iis-ls", 1);
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    GTWIISLsOptions options;
    bool parsed = gtw_iis_ls_parse(words, &options);
    if (parsed && options.help) {
        fputs(kUsage, stdout);
        return 0;
    }
    // A listing without its site or path would list nothing and look like an empty site.
    if (!parsed || (!options.banner && !gtw_iis_ls_complete(options))) {
        // Standard output carries the listing alone: the usage goes to standard error.
        fputs(kUsage, stderr);
        return 1;
    }
    if (options.banner) {
        printf("%s %s\n\n", "KSWebGTW", "7.0.0");
        printf("%s %s\n\n", "ksgtw-iis-ls", "7.0.0.1 (130130a)");
        printf("%s\n", "Licensed Materials - Property of Kelvani.");
        return 0;
    }
    if (options.haveLog) {
        g_logPath = options.log;
    } else {
        const char* dir = gtw_get_path(GTW_LOG_DIR);
        g_logPath = std::string(dir != nullptr ? dir : "") + "msg__kswebgtw-ls.log";
    }
    const std::string fatal = "FATAL:FILE:" + g_logPath;
    for (const char* route : {fatal.c_str(), "ERROR:GOESTO:FATAL", "WARNING:GOESTO:FATAL",
                              "NOTICE:GOESTO:FATAL", "NOTICE_VERBOSE:DISCARD:-"}) {
        error_status_t st = 0;
        ks_svc_routing(route, &st);
    }
    return gtw_iis_ls_list(options, stdout);
}
