/*
 * Maps request URLs to junctions through a table read from the configured map file, and builds the
 * script that sets the junction cookie. loadFile parses junction points and URL patterns,
 * refreshActive marks those whose junction is present, and mapUrl answers with the first active
 * match. The jmt_ functions reach the current table through g_table, which the constructor sets
 * and the destructor clears. Lookups hold m_lock for reading; loads, clears and junction table
 * changes hold it for writing.
 */
#include "reverseproxy/daemon/remap/jmt.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/utils/datastructures/read_in_file.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/wildmat.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

std::atomic<JuncMapTable*> g_table{nullptr};
// Atomic because lookups raise it while holding only the read lock, which several threads may
// share.
std::atomic<uint32_t> g_hits{0};
constexpr size_t kWordLimit = 1024;

// A failed conversion and an empty text both return an empty string; only ok tells them apart.
std::string lower(const std::string& text, bool* ok) {
    char* l = vrw_utf8_strtolower(text.c_str());
    *ok = l != nullptr;
    std::string out = l != nullptr ? l : "";
    free(l);
    return out;
}

// Counting the carriage return as space lets lines ending in CR LF parse like those ending in LF.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first two words of a line; false unless there are two (each at most 1024 bytes).
bool two_words(const std::string& line, std::string* first, std::string* second) {
    std::string* words[2] = {first, second};
    size_t i = 0;
    for (std::string* w : words) {
        while (i < line.size() && is_space(line[i])) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) {
            ++i;
        }
        // A missing word fails here, and so does a long one: 1023 bytes pass, 1024 do not. Text
        // after the second word is never looked at.
        if (i == start || i - start >= kWordLimit) {
            return false;
        }
        w->assign(line, start, i - start);
    }
    return true;
}

}  // namespace

std::string jct_cookie_name() {
    std::string name = "KQ_JCT";
    if (vx_cfg.script_filtering_hostname_junction_cookie != 0) {
        const char* host = vx_cfg.server_web_host_name != nullptr && vx_cfg.server_web_host_name[0] != '\0'
                               ? vx_cfg.server_web_host_name
                               : vx_derived.local_host_name;
        if (host != nullptr && host[0] != '\0') {
            name += "_";
            name += host;
        }
    }
    return name;
}

// The focus flag wins when both script flags are set, and its form ignores the legacy setting. The
// other forms differ in how they wrap the script: an HTML comment for legacy, a CDATA section
// otherwise.
void makeJctCookieScript(const Junction* junction, std::string* out) {
    uint32_t flags = junction->getFlags();
    bool legacy = vx_cfg.junction_jct_use_legacy_javascript != 0;
    const char* format;
    if ((flags & JCT_SCRIPTCOOKIEUSEFOCUS) != 0) {
        format = "<HTML>\n<BODY onfocus=\"document.cookie='%s=%s; path=/'\">\n</BODY>\n</HTML>\n";
    } else if ((flags & JCT_SCRIPTCOOKIETOSPEC) != 0) {
        format = legacy ? "<script type=\"text/javascript\">\n<!-- \n"
                          "document.cookie = \"%s=%s; path=/\";\n//--> \n</script>\n"
                        : "<script type=\"text/javascript\">\n/*<![CDATA[*/ \n"
                          "document.cookie = \"%s=%s; path=/\";\n/*]]>*/ \n</script>\n";
    } else {
        format = legacy ? "<SCRIPT language=\"JavaScript\">\n<!-- \n"
                          "document.cookie = \"%s=%s; path=/\";\n//--> \n</SCRIPT>\n"
                        : "<SCRIPT type=\"text/javascript\">\n/*<![CDATA[*/ \n"
                          "document.cookie = \"%s=%s; path=/\";\n/*]]>*/ \n</SCRIPT>\n";
    }
    std::string name = jct_cookie_name();
    const std::string& value = junction->getCookiePoint();
    // The format's two "%s" are counted as well, so the buffer is four bytes larger than needed
    // and the text is never cut; the resize below drops the surplus.
    size_t size = strlen(format) + name.size() + value.size() + 1;
    std::string text(size, '\0');
    int n = snprintf(text.data(), size, format, name.c_str(), value.c_str());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    *out = text;
}

// Answers false for the listed redirect, not-modified and error codes only; others such as 200,
// 303 or 503 give true.
bool jctCookieAllowedForStatus(int code) {
    switch (code) {
        case 301:
        case 302:
        case 304:
        case 401:
        case 403:
        case 404:
        case 405:
        case 500:
            return false;
        default:
            return true;
    }
}

JuncMapTable::JuncMapTable(JunctionTable* table) : m_table(table) {
    g_table = this;
    ksw_lock__create(&m_lock, __FILE__, __LINE__);
    m_table->addListener(this);
    // loadFile and refreshActive take no lock themselves, so their callers hold the write lock
    // across both and no lookup sees entries that are loaded but not yet marked.
    ksw_lock__justwrite(m_lock, __FILE__, __LINE__, 1);
    m_entries.clear();
    g_hits = 0;
    vx_stats_jmt_register_hits(jmt_stats_get_hits);
    vx_stats_jmt_register_reset(jmt_stats_reset);
    if (loadFile() == 0) {
        refreshActive();
    }
    ksw_lock__unlock(m_lock);
}

JuncMapTable::~JuncMapTable() {
    m_table->removeListener(this);
    ksw_lock__delete(m_lock);
    JuncMapTable* self = this;
    // Clears the global pointer only if it still names this table, so a table created later stays
    // in use.
    g_table.compare_exchange_strong(self, nullptr);
}

// Returns 0 or a status. Entries are collected in a local vector and replace m_entries only at the
// very end, so a failed load keeps the previous table working.
uint32_t JuncMapTable::loadFile() {
    const char* path = vx_cfg.junction_jmt_map != nullptr ? vx_cfg.junction_jmt_map : "";
    struct stat st;
    if (path[0] == '\0' || stat(path, &st) != 0) {
        JCT_LOG(VRW_SVC_NOTICE, JMT_S_MISSING, "%s", path);
        return JMT_S_MISSING;
    }
    unsigned long status = 0;
    char* data = read_in_file(path, 0, nullptr, 0, &status);
    if (data == nullptr) {
        JCT_LOG(VRW_SVC_NOTICE, JMT_S_READ_MSG, "%s", path);
        return JMT_S_LOAD_FAILED;
    }
    std::string text = data;
    free(data);
    std::vector<std::string> lines;
    // A final newline adds no empty line: "a" and "b", each followed by a newline, give two lines
    // and not three.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Entry> fresh;
    bool all_skipped = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string point, pattern;
        bool words = two_words(lines[i], &point, &pattern);
        // The file counts as empty when its last line lacks two words and no earlier line was
        // usable.
        if (!words && i + 1 == lines.size() && all_skipped) {
            JCT_LOG(VRW_SVC_NOTICE, JMT_S_EMPTY_MSG, "%s", path);
            return JMT_S_EMPTY;
        }
        if (!words || point[0] == '#') {
            continue;
        }
        all_skipped = false;
        bool ok = false;
        Entry e;
        // Patterns are stored in lower case to match the lowered URL in mapUrl; the junction point
        // keeps its case, since it is compared exactly.
        e.pattern = lower(pattern, &ok);
        if (!ok) {
            continue;
        }
        e.junctionPoint = point;
        fresh.push_back(std::move(e));
    }
    std::set<std::string> patterns;
    for (const Entry& e : fresh) {
        if (!patterns.insert(e.pattern).second) {
            JCT_LOG(VRW_SVC_NOTICE, JMT_S_DUPLICATE_MSG, "%s", path);
            return JMT_S_DUPLICATE;
        }
    }
    m_entries = std::move(fresh);
    return 0;
}

// Needs the write lock. If the junction points can't be listed, the flags stay as they were.
void JuncMapTable::refreshActive() {
    if (m_entries.empty()) {
        return;
    }
    std::vector<std::string> points;
    uint32_t status = m_table->listJunctionPoints(&points);
    if (status != 0) {
        JCT_LOG(VRW_SVC_ERROR, JMT_S_REFRESH_MSG, "%lx", static_cast<unsigned long>(status));
        return;
    }
    std::set<std::string> present(points.begin(), points.end());
    for (Entry& e : m_entries) {
        e.active = present.count(e.junctionPoint) != 0 ? 1 : 0;
    }
}

// Matching ignores case, because URL and patterns are both lowered. A null URL or one that can't
// be converted matches nothing; point is written only on success.
bool JuncMapTable::mapUrl(const char* url, std::string* point) {
    bool found = false;
    ksw_lock__read(m_lock, __FILE__, __LINE__, 1);
    if (!m_entries.empty() && url != nullptr) {
        bool ok = false;
        std::string lowered = lower(url, &ok);
        for (const Entry& e : m_entries) {
            if (ok && e.active != 0 && wildmat(lowered.c_str(), e.pattern.c_str()) == 1) {
                *point = e.junctionPoint;
                ++g_hits;
                found = true;
                break;
            }
        }
    }
    ksw_lock__unlock(m_lock);
    return found;
}

// Compares the point exactly, case included, and counts active entries only; this does not touch
// the hit counter.
bool JuncMapTable::isMappedJunction(const char* point) {
    bool mapped = false;
    ksw_lock__read(m_lock, __FILE__, __LINE__, 1);
    for (const Entry& e : m_entries) {
        if (e.active != 0 && point != nullptr && e.junctionPoint == point) {
            mapped = true;
            break;
        }
    }
    ksw_lock__unlock(m_lock);
    return mapped;
}

uint32_t JuncMapTable::load() {
    ksw_lock__justwrite(m_lock, __FILE__, __LINE__, 1);
    uint32_t status = loadFile();
    if (status == 0) {
        refreshActive();
    }
    ksw_lock__unlock(m_lock);
    return status;
}

// Drops the entries but keeps the hit count; a later load fills the table again.
uint32_t JuncMapTable::clear() {
    ksw_lock__justwrite(m_lock, __FILE__, __LINE__, 1);
    m_entries.clear();
    ksw_lock__unlock(m_lock);
    return 0;
}

// Moves the listener registration when a different junction table takes over, then marks the
// entries against the new one. The map file is not read again.
void JuncMapTable::junctionTableChanged(JunctionTable* table) {
    ksw_lock__justwrite(m_lock, __FILE__, __LINE__, 1);
    if (table != m_table) {
        m_table->removeListener(this);
        m_table = table;
        m_table->addListener(this);
    }
    refreshActive();
    ksw_lock__unlock(m_lock);
}

// On success the caller owns the string and releases it with free. False means no table, no match
// or no memory, and the output is then null.
bool jmt_map_url(const char* url, char** junctionPoint) {
    *junctionPoint = nullptr;
    JuncMapTable* t = g_table.load();
    std::string point;
    if (t == nullptr || !t->mapUrl(url, &point)) {
        return false;
    }
    *junctionPoint = strdup(point.c_str());
    return *junctionPoint != nullptr;
}

bool jmt_is_mapped_junction(const char* point) {
    JuncMapTable* t = g_table.load();
    return t != nullptr && t->isMappedJunction(point);
}

// Without a table a load is a failure, whereas jmt_clear answers 0, as there is nothing to remove.
uint32_t jmt_load() {
    JuncMapTable* t = g_table.load();
    return t != nullptr ? t->load() : JMT_S_LOAD_FAILED;
}

uint32_t jmt_clear() {
    JuncMapTable* t = g_table.load();
    return t != nullptr ? t->clear() : 0;
}

// Registered with the statistics code by the constructor, as is the reset below. Neither needs a
// table or its lock, because the counter lives outside the table.
void jmt_stats_get_hits(uint32_t* out) {
    uint32_t hits = g_hits.load();
    if (out != nullptr) {
        *out = hits;
    }
}

void jmt_stats_reset() { g_hits = 0; }
