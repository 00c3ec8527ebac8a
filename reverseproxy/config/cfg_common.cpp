/*
 * Reads and writes entries of stanza files, copies files and trees, fills in templates, runs child
 * programs and finds the instances configured below an installation directory. The functions keep
 * no state between calls, so each answer reflects the disk at that moment. Failures come back as
 * false, an empty result or a CfgRead status, and many are logged here through WCF_ERROR as well.
 * The instance list rests on getCfgValue, which reads the status entry of each instance file, and
 * the check for the default name rests on that list.
 */
#include "reverseproxy/config/cfg_common.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "reverseproxy/datastreams/exec_stream.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "reverseproxy/utils/cfgfile/upgrade_manager.h"
#include "reverseproxy/utils/filesystem/ksw_file.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"

namespace vrwebcfg {

namespace {

constexpr uint32_t kFileNotOpened = 0x389D51C5;  // NTXCF0453E
constexpr uint32_t kDirNotCopied = 0x389D51D6;   // NTXCF0470E
constexpr uint32_t kDirNotCreated = 0x389D51D7;  // NTXCF0471E
constexpr uint32_t kValueMissing = 0x389D51EF;   // NTXCF0495E
constexpr uint32_t kConfNotOpened = 0x389D51C4;  // NTXCF0452E

// The types text describes the arguments that follow it, such as "%s%d" for a path and an errno
// value, so the two must be changed together.
#define WCF_ERROR(id, types, ...) \
    VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, (id), (types), ##__VA_ARGS__)

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as no directory.
bool isDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a directory in listing order, without "." and "..".
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened looks the same to the caller as an empty one.
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

// The prefix has 9 characters and the suffix 5, so a length above 14 means that at least one
// character is left for the instance name.
bool isInstanceFile(const std::string& name) {
    return name.size() > 14 && name.compare(0, 9, "vexgardd-") == 0 &&
           name.compare(name.size() - 5, 5, ".conf") == 0;
}

}  // namespace

// Three fields survive; everything else returns to its initial value, including fields added
// later. A new field that has to survive must be moved over here.
void CfgValues::reset() {
    CfgValues fresh;
    fresh.runtimeDir = std::move(runtimeDir);
    fresh.installDir = std::move(installDir);
    fresh.registryType = std::move(registryType);
    *this = std::move(fresh);
}

std::string normalizeDir(std::string dir) {
    dir = slashes(std::move(dir));
    // The length check keeps the root "/" intact. One trailing slash is removed, so "C:\web\"
    // becomes "C:/web".
    if (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// An entry that is there but empty is treated like a missing one: value stays empty and status
// keeps its initial state. A file that cannot be read gives Unreadable, so callers can tell the
// two apart.
CfgRead getCfgValue(const std::string& file, const std::string& stanza, const std::string& key) {
    CfgRead r;
    try {
        ZStanzaFileProperties props(file.c_str());
        const char* v = props.getProperty(stanza.c_str(), key.c_str());
        if (v != nullptr && *v != '\0') {
            r.status = CfgRead::Found;
            r.value = v;
            return r;
        }
    } catch (const ZException&) {
        WCF_ERROR(kConfNotOpened, "%s", file.c_str());
        r.status = CfgRead::Unreadable;
        return r;
    }
    // An instance file names its local domain only when its registration put one there.
    if (key != "azn-app-host" && key != "kelvani_common_dir" && key != "ssl-local-domain") {
        WCF_ERROR(kValueMissing, "%s%s%s", stanza.c_str(), key.c_str(), file.c_str());
    }
    return r;
}

bool setCfgValue(const std::string& file, const std::string& stanza, const std::string& key,
                 const std::string& value, bool obfuscate) {
    std::string stored = value;
    if (obfuscate && !ks_obfuscate_value(value, &stored))
        return false;
    try {
        ZStanzaFileProperties props(file.c_str());
        props.setProperty(stanza.c_str(), key.c_str(), stored.c_str());
        props.store(file.c_str());
    } catch (const ZException&) {
        WCF_ERROR(kConfNotOpened, "%s", file.c_str());
        return false;
    }
    return true;
}

// Creates the last path component and no parents. A directory that already exists is a success.
bool makeDirectory(const std::string& path) {
    if (isDir(path) || mkdir(path.c_str(), 0755) == 0)
        return true;
    WCF_ERROR(kDirNotCreated, "%s", path.c_str());
    return false;
}

bool isNumeric(const std::string& text) {
    // Empty text passes too, because all_of holds for an empty range.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool copyFileTo(const std::string& source, const std::string& destination, bool overwrite) {
    struct stat st {};
    // An existing destination counts as success and is left alone. lstat does not follow links, so
    // a dangling link is also taken as existing and is not replaced.
    if (!overwrite && lstat(destination.c_str(), &st) == 0)
        return true;
    return KSWFile(source.c_str()).copyFile(destination.c_str()) == 0;
}

bool copyDirectoryTree(const std::string& source, const std::string& destination) {
    // When creation fails, two messages are logged: one from makeDirectory about the directory and
    // this one about the copy.
    if (!isDir(destination) && !makeDirectory(destination)) {
        WCF_ERROR(kDirNotCopied, "%s%s", source.c_str(), destination.c_str());
        return false;
    }
    if (!isDir(source) || KSWFile(source.c_str()).copyDirectory(destination.c_str()) != 0) {
        WCF_ERROR(kDirNotCopied, "%s%s", source.c_str(), destination.c_str());
        return false;
    }
    return true;
}

// Works line by line and replaces the first mark of a line. With the name dir and the value C:\x,
// the line "root = %dir%/www" becomes "root = C:/x/www", because backslashes in the value are
// turned first. Line ends, and a last line without one, are kept.
std::string substitutePlaceholder(const std::string& text, const std::string& name,
                                  std::string value) {
    value = slashes(std::move(value));
    const std::string mark = "%" + name + "%";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t nl = text.find('\n', from);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(from, end - from);
        std::size_t at = line.find(mark);
        if (at != std::string::npos) {
            // The text after the match's closing "%" follows the value.
            std::size_t close = line.find('%', at + 1);
            out += line.substr(0, at);
            out += value;
            out += line.substr(close + 1);
        } else {
            out += line;
        }
        from = end;
    }
    return out;
}

bool replacePlaceholder(const std::string& templ, const std::string& output,
                        const std::string& name, const std::string& value) {
    std::ifstream in(templ, std::ios::binary);
    if (!in) {
        WCF_ERROR(kFileNotOpened, "%s%d", templ.c_str(), errno);
        return false;
    }
    std::ostringstream text;
    // The template is read completely before the output is opened and truncated, so both paths may
    // name the same file.
    text << in.rdbuf();
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) {
        WCF_ERROR(kFileNotOpened, "%s%d", output.c_str(), errno);
        return false;
    }
    out << substitutePlaceholder(text.str(), name, value);
    // Closing writes out what is still buffered, so the check after it also catches an error such
    // as a full disk.
    out.close();
    if (!out) {
        WCF_ERROR(kFileNotOpened, "%s%d", output.c_str(), errno);
        return false;
    }
    return true;
}

// True means that the program ended by itself within the time, with any exit code, so callers must
// look at exitCode as well. After false, exitCode is unchanged, while output may hold what was
// read so far.
bool runCommand(const std::vector<std::string>& argv, unsigned seconds, int* exitCode,
                std::string* output, int passed) {
    if (argv.empty())
        return false;
    std::vector<const char*> args;
    // The pointers refer to the strings in argv, which outlive the call; the closing null marks
    // the end of the list.
    for (const std::string& a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    ExecStream child;
    child.passDescriptor(passed);
    if (child.startChild(args.data(), nullptr, nullptr) != kswstatus::kOk)
        return false;
    child.closeOutput();
    // One deadline covers both reading and waiting, so a program that keeps printing cannot extend
    // its time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The remaining time is cut to whole seconds, so reading stops once less than one second
        // is left.
        if (left <= 0)
            break;
        child.setTimeout(static_cast<uint32_t>(left));
        uint64_t got = 0;
        if (child.doRead(buf, sizeof buf, &got) != kswstatus::kOk || got == 0)
            break;
        // Reading goes on after the limit so that the child does not block on a full pipe. The
        // size is checked before the append, so the text can exceed 65536 by a little less than
        // one buffer.
        if (output != nullptr && output->size() < 65536)
            output->append(buf, static_cast<std::size_t>(got));
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline -
                                                                 std::chrono::steady_clock::now())
                    .count();
    int status = 0;
    if (child.waitChildFor(static_cast<uint32_t>(std::max<long long>(0, left)), &status) !=
            kswstatus::kOk ||
        !WIFEXITED(status)) {
        return false;
    }
    *exitCode = WEXITSTATUS(status);
    return true;
}

std::string timeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[128];
    // Formats the local time in the style of the current locale. If the text did not fit, strftime
    // would return 0 and the result would be empty.
    std::size_t n = std::strftime(buf, sizeof buf, "%c", &local);
    return std::string(buf, n);
}

namespace {

std::string findIn(const std::string& dir, const std::string& target) {
    for (const std::string& name : entries(dir)) {
        const std::string path = dir + "/" + name;
        if (isDir(path)) {
            // Searches depth first, so a match inside a directory is found before one that is
            // listed after it. Names are compared without regard to case, and the path returned
            // has the spelling found on disk.
            std::string found = findIn(path, target);
            if (!found.empty())
                return found;
        }
        if (strcasecmp(name.c_str(), target.c_str()) == 0)
            return path;
    }
    return {};
}

}  // namespace

std::string findConfFile(const std::string& install, const std::string& name) {
    return findIn(install + "/etc", "vexgardd-" + name + ".conf");
}

InstanceList listConfiguredInstances(const std::string& install) {
    InstanceList list;
    const std::string etc = install + "/etc";
    for (const std::string& name : entries(etc)) {
        if (!isInstanceFile(name) || isDir(etc + "/" + name))
            continue;
        CfgRead status = getCfgValue(etc + "/" + name, "vexgard-config", "status");
        // A file without a readable status goes into broken, so that callers can tell it from an
        // instance that is known to be unconfigured; the latter appears in neither list.
        if (status.status != CfgRead::Found) {
            list.broken.push_back(name);
            continue;
        }
        // Cuts off prefix and suffix: "vexgardd-web1.conf" has 18 characters, so 4 are taken from
        // position 9, giving "web1".
        if (status.value != "unconfig")
            list.names.push_back(name.substr(9, name.size() - 14));
    }
    return list;
}

bool isDefaultNameFree(const std::string& install) {
    // A file whose status cannot be read may still be an instance: the name is not free then.
    InstanceList list = listConfiguredInstances(install);
    return list.names.empty() && list.broken.empty();
}

// No value means that the question cannot be answered, because a version entry is missing or
// cannot be converted; callers must not take this for false. Instances other than "default" are
// answered without reading a file.
std::optional<bool> usesInstanceServerName(const std::string& install,
                                           const std::string& instance) {
    if (instance != "default")
        return true;
    const std::string conf = Layout{install, instance}.confFile();
    CfgRead orig = getCfgValue(conf, "vexgard-config", "orig-version");
    CfgRead current = getCfgValue(conf, "vexgard-config", "version");
    if (orig.status != CfgRead::Found || current.status != CfgRead::Found)
        return std::nullopt;
    // Equal versions settle the answer before the conversion, so in that case the text need not be
    // convertible.
    if (orig.value == current.value)
        return true;
    int32_t v = KSVXUpgradeManager::string2version(orig.value.c_str());
    if (v < 0)
        return std::nullopt;
    return v > 509;
}

}  // namespace vrwebcfg
