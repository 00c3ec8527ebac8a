/*
 * Holds a stanza file as an ordered list of raw lines, each tagged with the index of its stanza
 * (-1 before the first header), so that an edit changes only the lines it concerns and toText
 * writes the others back in place. load reads a file and passes it to parse, which swaps in the
 * new content only once the whole text has been accepted; store writes toText out through a
 * temporary file. Lookups turn the stanza name into an index with findStanza and then scan the
 * lines in order, so getProperty answers with the first of several equal keys.
 */
#include "platform/ksz/zstanza_file_properties.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/ksutil/stanza_line.h"
#include "platform/ksutil/text_file.h"

void ZStanzaFileProperties_7_0_0::load(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        throw ZIOException(__FILE__, __LINE__, errno);
    }
    std::string text;
    char buf[8192];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, got);
    }
    // errno is saved before fclose, which may overwrite it.
    int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err != 0) {
        throw ZIOException(__FILE__, __LINE__, err);
    }
    parse(text.data(), text.size());
}

void ZStanzaFileProperties_7_0_0::parse(const char* text, size_t length) {
    parse(text, length, EntryTaker());
}

// Builds the stanzas and lines in locals and moves them into the members at the end, so a throw
// leaves the old content untouched. An entry for which take returns true is not stored and will be
// absent from toText; without a taker every entry is kept.
void ZStanzaFileProperties_7_0_0::parse(const char* text, size_t length, const EntryTaker& take) {
    std::vector<std::string> stanzas;
    std::vector<Line> lines;
    std::string_view rest(text, length);
    int number = 0;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view raw = rest.substr(0, end);
        // Without a newline this was the last line. A newline at the very end leaves rest empty,
        // so "a\n" is one line, not two.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        ++number;
        // The CR of a CRLF ending is dropped here, and toText ends every line with a plain LF.
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        ks_stanza_line parsed = ks_parse_stanza_line(raw);
        // The index of the stanza open before this line; blank and comment lines above a header
        // therefore belong to the stanza before it.
        int stanza = stanzas.empty() ? -1 : static_cast<int>(stanzas.size()) - 1;
        switch (parsed.kind) {
            case ks_stanza_line_kind::skip:
                lines.push_back(Line{std::string(raw), stanza, false, {}, {}});
                break;
            case ks_stanza_line_kind::stanza:
                // A stanza name may occur only once, as findStanza would never reach a second one.
                for (const std::string& s : stanzas) {
                    if (s == parsed.name) {
                        throw ZInvalidDataException(__FILE__, __LINE__, number, std::string(raw));
                    }
                }
                stanzas.emplace_back(parsed.name);
                lines.push_back(
                    Line{std::string(raw), static_cast<int>(stanzas.size()) - 1, false, {}, {}});
                break;
            case ks_stanza_line_kind::entry:
                // An entry needs an open stanza and a key.
                if (stanza < 0 || parsed.name.empty()) {
                    throw ZInvalidDataException(__FILE__, __LINE__, number, std::string(raw));
                }
                if (!take || !take(stanzas.back(), parsed.name, parsed.value)) {
                    lines.push_back(Line{std::string(raw), stanza, true, std::string(parsed.name),
                                         std::string(parsed.value)});
                }
                break;
            default:
                throw ZInvalidDataException(__FILE__, __LINE__, number, std::string(raw));
        }
    }
    m_stanzas = std::move(stanzas);
    m_lines = std::move(lines);
}

std::string ZStanzaFileProperties_7_0_0::toText() const {
    std::string out;
    for (const Line& l : m_lines) {
        out += l.raw;
        out += '\n';
    }
    return out;
}

// Writes a temporary file beside the target and renames it over the path, so a reader sees either
// the old or the new file and a failed write leaves the old one in place. Being in the same
// directory keeps the rename within one file system.
void ZStanzaFileProperties_7_0_0::store(const char* path) const {
    std::string tmp = std::string(path) + ".tmpXXXXXX";
    // mkstemp fills in the X characters in place, so tmp holds the real name from here on.
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        throw ZIOException(__FILE__, __LINE__, errno);
    }
    std::string text = toText();
    // The file replaced keeps its mode, owner and group (owner-only for a new one).
    bool ok = ks_take_replaced_file_attributes(fd, path, 0600);
    size_t done = 0;
    while (ok && done < text.size()) {
        // write may take only part of the text; done advances by what was taken, and an
        // interrupted call is repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The data must reach the disk before the rename makes it visible, or a crash could leave an
    // incomplete file under the real name.
    ok = ok && fsync(fd) == 0;
    // Saved before close can change errno; a failing close counts only when nothing failed
    // earlier.
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        throw ZIOException(__FILE__, __LINE__, err != 0 ? err : EIO);
    }
}

// Gives the index that the lines carry in their stanza field, or -1. A null name is looked up as
// the empty name.
int ZStanzaFileProperties_7_0_0::findStanza(const char* name) const {
    for (size_t i = 0; i < m_stanzas.size(); ++i) {
        if (m_stanzas[i] == (name != nullptr ? name : "")) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The pointer leads into the stored line, so it is good only until the lines are next changed.
const char* ZStanzaFileProperties_7_0_0::getProperty(const char* stanza, const char* key) const {
    int s = findStanza(stanza);
    for (const Line& l : m_lines) {
        if (s >= 0 && l.entry && l.stanza == s && l.key == (key != nullptr ? key : "")) {
            return l.value.c_str();
        }
    }
    return nullptr;
}

bool ZStanzaFileProperties_7_0_0::hasStanza(const char* stanza) const {
    return findStanza(stanza) >= 0;
}

// Changes the first entry with the key and leaves later ones with the same key alone. A missing
// entry is added to its stanza, and a missing stanza is added at the end of the file.
void ZStanzaFileProperties_7_0_0::setProperty(const char* stanza, const char* key,
                                              const char* value) {
    std::string k = key != nullptr ? key : "";
    std::string v = value != nullptr ? value : "";
    std::string raw = k + " = " + v;
    int s = findStanza(stanza);
    if (s < 0) {
        // A blank line separates the new header from text above it, unless the file is empty or
        // already ends in a blank line. It is tagged with the preceding stanza.
        if (!m_lines.empty() && !ks_trim_blanks(m_lines.back().raw).empty()) {
            m_lines.push_back(Line{"", static_cast<int>(m_stanzas.size()) - 1, false, {}, {}});
        }
        m_stanzas.emplace_back(stanza != nullptr ? stanza : "");
        s = static_cast<int>(m_stanzas.size()) - 1;
        m_lines.push_back(Line{"[" + m_stanzas.back() + "]", s, false, {}, {}});
        m_lines.push_back(Line{raw, s, true, k, v});
        return;
    }
    size_t insert_at = 0;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        Line& l = m_lines[i];
        if (l.stanza != s) {
            continue;
        }
        if (l.entry && l.key == k) {
            l.value = v;
            l.raw = raw;
            return;
        }
        // The stanza's first line sets the position and then only entries move it on. With a
        // header at 0, an entry at 1 and a blank at 2, the new entry goes in at 2, ahead of the
        // blank.
        if (l.entry || insert_at == 0) {
            insert_at = i + 1;
        }
    }
    m_lines.insert(m_lines.begin() + static_cast<long>(insert_at), Line{raw, s, true, k, v});
}

// Lists stanzas that still have a header line, in index order; a deleted one has lost its lines
// and so drops out although its slot remains.
std::vector<std::string> ZStanzaFileProperties_7_0_0::keyNames() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < m_stanzas.size(); ++i) {
        for (const Line& l : m_lines) {
            if (l.stanza == static_cast<int>(i) && !l.entry && !l.raw.empty() && l.raw[0] == '[') {
                names.push_back(m_stanzas[i]);
                break;
            }
        }
    }
    return names;
}

bool ZStanzaFileProperties_7_0_0::hasEntry(const char* stanza, const char* key) const {
    return getProperty(stanza, key) != nullptr;
}

std::vector<std::string> ZStanzaFileProperties_7_0_0::entryNames(const char* stanza) const {
    std::vector<std::string> names;
    // The views point at keys in m_lines, which does not change during the scan.
    std::unordered_set<std::string_view> seen;
    int s = findStanza(stanza);
    for (const Line& l : m_lines) {
        if (s >= 0 && l.entry && l.stanza == s && seen.insert(l.key).second) {
            names.push_back(l.key);
        }
    }
    return names;
}

std::vector<std::pair<std::string, std::vector<std::string>>>
ZStanzaFileProperties_7_0_0::entries(const char* stanza) const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    // Maps a key to its position in out. Its views refer to m_lines and not to the names in out,
    // which can move when that vector grows.
    std::unordered_map<std::string_view, size_t> at;
    int s = findStanza(stanza);
    for (const Line& l : m_lines) {
        if (s < 0 || !l.entry || l.stanza != s) {
            continue;
        }
        // For the keys a, b, a the third line finds position 0 and adds its value there, so keys
        // keep the order of their first appearance.
        auto [it, added] = at.try_emplace(l.key, out.size());
        if (added) {
            out.emplace_back(l.key, std::vector<std::string>());
        }
        out[it->second].second.push_back(l.value);
    }
    return out;
}

std::vector<std::string> ZStanzaFileProperties_7_0_0::entryValues(const char* stanza,
                                                                  const char* key) const {
    std::vector<std::string> values;
    int s = findStanza(stanza);
    for (const Line& l : m_lines) {
        if (s >= 0 && l.entry && l.stanza == s && l.key == (key != nullptr ? key : "")) {
            values.push_back(l.value);
        }
    }
    return values;
}

// Removes every entry with the key, while the stanza's header and comments stay.
void ZStanzaFileProperties_7_0_0::removeEntry(const char* stanza, const char* key) {
    int s = findStanza(stanza);
    std::string k = key != nullptr ? key : "";
    std::erase_if(m_lines, [&](const Line& l) { return s >= 0 && l.entry && l.stanza == s && l.key == k; });
}

void ZStanzaFileProperties_7_0_0::addStanza(const char* stanza) {
    if (findStanza(stanza) >= 0) {
        return;
    }
    if (!m_lines.empty() && !ks_trim_blanks(m_lines.back().raw).empty()) {
        m_lines.push_back(Line{"", static_cast<int>(m_stanzas.size()) - 1, false, {}, {}});
    }
    m_stanzas.emplace_back(stanza != nullptr ? stanza : "");
    m_lines.push_back(
        Line{"[" + m_stanzas.back() + "]", static_cast<int>(m_stanzas.size()) - 1, false, {}, {}});
}

// Drops all lines tagged with the stanza, including blanks and comments standing above the next
// header. The zero byte put before the name keeps findStanza from matching it, so the same name
// can be added again under a new index.
void ZStanzaFileProperties_7_0_0::deleteStanza(const char* stanza) {
    int s = findStanza(stanza);
    if (s < 0) {
        return;
    }
    std::erase_if(m_lines, [s](const Line& l) { return l.stanza == s; });
    // The name stays reserved so that the other stanzas keep their indexes.
    m_stanzas[static_cast<size_t>(s)] = std::string(1, '\0') + m_stanzas[static_cast<size_t>(s)];
}

// The text goes in as given at the end of the file and belongs to the last stanza, with which it
// is also deleted.
void ZStanzaFileProperties_7_0_0::addComment(const char* text) {
    m_lines.push_back(Line{text != nullptr ? text : "", static_cast<int>(m_stanzas.size()) - 1,
                           false, {}, {}});
}

// The position after the stanza's last entry or '#' line, or after its first line when it has
// neither. Trailing blanks are passed over, so an insertion stays above the gap before the next
// header.
size_t ZStanzaFileProperties_7_0_0::stanzaEnd(int stanza) const {
    size_t at = m_lines.size();
    bool seen = false;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const Line& l = m_lines[i];
        if (l.stanza != stanza) {
            continue;
        }
        if (!seen || l.entry || (!l.raw.empty() && l.raw[0] == '#')) {
            at = i + 1;
            seen = true;
        }
    }
    return at;
}

void ZStanzaFileProperties_7_0_0::addStanzaComment(const char* stanza, const char* text) {
    addStanza(stanza);
    int s = findStanza(stanza);
    m_lines.insert(m_lines.begin() + static_cast<long>(stanzaEnd(s)),
                   Line{text != nullptr ? text : "", s, false, {}, {}});
}

// Puts the text directly above the first entry with the key; without such an entry nothing
// changes.
void ZStanzaFileProperties_7_0_0::addEntryComment(const char* stanza, const char* key,
                                                  const char* text) {
    int s = findStanza(stanza);
    std::string k = key != nullptr ? key : "";
    for (size_t i = 0; i < m_lines.size(); ++i) {
        if (s >= 0 && m_lines[i].entry && m_lines[i].stanza == s && m_lines[i].key == k) {
            m_lines.insert(m_lines.begin() + static_cast<long>(i),
                           Line{text != nullptr ? text : "", s, false, {}, {}});
            return;
        }
    }
}

// Shared by addValue, insertValue and appendValue. It creates the stanza when needed, so the index
// found next is valid, and it never replaces an entry, so a key can gather several values.
void ZStanzaFileProperties_7_0_0::insertLine(const char* stanza, const char* key,
                                             const char* value, Place place) {
    addStanza(stanza);
    int s = findStanza(stanza);
    std::string k = key != nullptr ? key : "";
    std::string v = value != nullptr ? value : "";
    // One past the size marks "not found", because the size itself is a valid place to insert.
    size_t at = m_lines.size() + 1;  // none yet
    if (place != Place::StanzaEnd) {
        for (size_t i = 0; i < m_lines.size(); ++i) {
            if (m_lines[i].entry && m_lines[i].stanza == s && m_lines[i].key == k) {
                at = place == Place::BeforeFirst ? i : i + 1;
                if (place == Place::BeforeFirst) {
                    break;
                }
            }
        }
    }
    // Reached for StanzaEnd and for a key the stanza does not have yet.
    if (at > m_lines.size()) {
        at = stanzaEnd(s);
    }
    m_lines.insert(m_lines.begin() + static_cast<long>(at), Line{k + " = " + v, s, true, k, v});
}

void ZStanzaFileProperties_7_0_0::addValue(const char* stanza, const char* key,
                                           const char* value) {
    insertLine(stanza, key, value, Place::AfterLast);
}

void ZStanzaFileProperties_7_0_0::insertValue(const char* stanza, const char* key,
                                              const char* value) {
    insertLine(stanza, key, value, Place::BeforeFirst);
}

void ZStanzaFileProperties_7_0_0::appendValue(const char* stanza, const char* key,
                                              const char* value) {
    insertLine(stanza, key, value, Place::StanzaEnd);
}

// Removes the entries matching both key and exact value and returns how many went, 0 for an
// unknown stanza.
size_t ZStanzaFileProperties_7_0_0::removeValue(const char* stanza, const char* key,
                                                const char* value) {
    int s = findStanza(stanza);
    std::string k = key != nullptr ? key : "";
    std::string v = value != nullptr ? value : "";
    return std::erase_if(m_lines, [&](const Line& l) {
        return s >= 0 && l.entry && l.stanza == s && l.key == k && l.value == v;
    });
}
