/*
 * Collects a program's options from its arguments and from response file stanzas, then answers
 * look-ups and lists the options that were not recognised. Both sources end in store(), which puts
 * the first occurrence of a name in m_options and later ones in m_duplicates, so the source read
 * first wins. The program calls validated() for the names it knows, and invalidOptions() gathers
 * the rest. A malformed response file is refused before any entry is stored, but running out of
 * memory halfway keeps the entries stored until then.
 */
#include "sessionserver/core/vrs_cmd_line.h"

#include <fstream>
#include <string>

#include "platform/ksutil/utf16.h"
#include "sessionserver/core/vrs_stanza.h"
#include "sessionserver/core/vrs_util.h"
#include "webplugin/core/file/stanza.h"

namespace {

constexpr int kBuckets = 29;
constexpr int kBadFormat = 0x38C53137;
constexpr uint32_t kNoConversion = 0x38C520A3;  // a line not in the local code page

int no_memory() {
    VRS_LOG_CORE_ERROR("", VRS_S_NO_MEMORY);
    return static_cast<int>(VRS_S_NO_MEMORY);
}

// The name in the last stanza header above line `number` (from 1) of the file.
std::string stanza_above(const char* path, int32_t number) {
    std::ifstream in(path);
    std::string line, name;
    for (int32_t n = 1; n < number && std::getline(in, line); ++n) {
        size_t open = line.find_first_not_of(" \t");
        size_t close = line.find(']');
        if (open != std::string::npos && line[open] == '[' && close != std::string::npos &&
            close > open) {
            name = line.substr(open + 1, close - open - 1);
        }
    }
    return name;
}

// Logs the malformed line that the editor met (its text masked where it may hold a secret),
// with its stanza; the status of the refusal.
int refuse(vrsStzFile* h, const char* path) {
    int32_t line = 0;
    const char* text = nullptr;
    const uint32_t st = gtwStzGetLineError(h->stzFile, &line, &text);
    const std::string shown = text != nullptr ? text : "";
    const std::u16string wide = ks_utf8_to_utf16(shown);
    switch (st) {
        case GTW_STZ_S_NO_SEPARATOR:
            VRS_LOG_CORE_ERROR("%S%s", VRS_STZ_S_NO_SEPARATOR, wide.c_str(),
                               stanza_above(path, line).c_str());
            return static_cast<int>(VRS_STZ_S_NO_SEPARATOR);
        case GTW_STZ_S_NO_BRACKET:
            VRS_LOG_CORE_ERROR("%S", VRS_STZ_S_NO_BRACKET, wide.c_str());
            return static_cast<int>(VRS_STZ_S_NO_BRACKET);
        // This line did not convert to wide characters, so the message takes the narrow text in
        // place of `wide`.
        case GTW_STZ_S_MB_TO_WC:
            VRS_LOG_CORE_ERROR("%s", kNoConversion, shown.c_str());
            return static_cast<int>(kNoConversion);
        // Other statuses are not logged here and reach the caller as a plain read failure.
        default:
            return static_cast<int>(VRS_STZ_S_READ_FAILED);
    }
}

}  // namespace

VRSCmdLine::VRSCmdLine() : m_invalidBuilt(false) {
    m_options.setup(kBuckets, true);
    m_duplicates.setup(kBuckets, true);
    m_invalid.setup(kBuckets, false);
}

int VRSCmdLine::store(const char* name, int nameLen, const char* value, const VRSStringRef* file,
                      const VRSStringRef* stanza) {
    auto* key = new (std::nothrow) VRSString;
    auto* opt = new (std::nothrow) Option;
    bool ok = key != nullptr && opt != nullptr && key->set(name, nameLen) &&
              (value == nullptr || opt->value.set(value)) &&
              (file == nullptr || opt->file.set(*file)) &&
              (stanza == nullptr || opt->stanza.set(*stanza));
    if (ok) {
        // For "-realm one -realm two" the first pair goes to m_options; the second finds the name
        // there and goes to m_duplicates.
        uint32_t st = m_options.find(*key) != nullptr ? m_duplicates.append(key, opt)
                                                      : m_options.insert(key, opt);
        ok = st == 0;
    }
    // The pair is still owned here when a step fails, which relies on a table not keeping what it
    // could not add. Deleting a null pointer does nothing. A table's own error is reported as lack
    // of memory too.
    if (!ok) {
        delete key;
        delete opt;
        return no_memory();
    }
    return 0;
}

int VRSCmdLine::initialize(int argc, const char* const* argv) {
    if (argc <= 0 || argv == nullptr)
        return 0;
    int i = 0;
    // A first element that begins with "-" is read as an option: i stays 0 and no command name is
    // set.
    if (argv[0] != nullptr && argv[0][0] != '-') {
        if (!m_cmdName.set(argv[0]))
            return no_memory();
        i = 1;
    }
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr || arg[0] != '-')
            continue;  // a bare word that is no option's value
        const char* value = nullptr;
        // The next element is the value unless it begins with "-", so an empty string counts as
        // one. ++i steps over it, or the loop would look at it again.
        if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-')
            value = argv[++i];
        int st = store(arg + 1, -1, value, nullptr, nullptr);
        if (st != 0)
            return st;
    }
    return 0;
}

int VRSCmdLine::loadRspFile(const VRSStringRef& file, const VRSStringRef& stanza) {
    const char* path = file.getNullTermData();
    const char* section = stanza.getNullTermData();
    if (path == nullptr || section == nullptr)
        return no_memory();
    uint32_t st = 0;
    vrsStzFile* h = vrsStzFileOpen(path, VRS_STZ_READ_ONLY, &st);
    if (h == nullptr || st != 0) {
        // h may be null after a failed open, which the close accepts.
        vrsStzFileClose(h);
        return static_cast<int>(st);
    }
    // A line the editor cannot read would end the reading there, and the options after it
    // would be lost without a word: such a file is refused, naming the line.
    if (!gtwStzValidate(h->stzFile)) {
        // refuse() asks the open handle for the line, so the close has to come after it.
        int bad = refuse(h, path);
        vrsStzFileClose(h);
        return bad;
    }
    if (vrsStzMoveStanza(h, section)) {
        // A null key ends the stanza. Each entry is stored before the move, since key and value
        // are those of the editor's current entry.
        while (vrsStzKey(h) != nullptr) {
            const char* value = vrsStzValue(h);
            int r = store(vrsStzKey(h), -1, value ? value : "", &file, &stanza);
            if (r != 0) {
                vrsStzFileClose(h);
                return r;
            }
            vrsStzMoveNextEntry(h);
        }
    }
    vrsStzFileClose(h);
    return 0;
}

int VRSCmdLine::findOption(const VRSString& name, VRSStringRef& value) const {
    const Option* opt = m_options.find(name);
    if (opt == nullptr)
        return static_cast<int>(VRS_S_NOT_AVAILABLE);
    value.set(opt->value);
    return 0;
}

int VRSCmdLine::findOption(const VRSString& name, bool& value) const {
    VRSStringRef text;
    int st = findOption(name, text);
    if (st != 0)
        return st;
    // An option without a value has empty text, matches neither word and ends in kBadFormat.
    if (text.icompare("yes") == 0) {
        value = true;
        return 0;
    }
    if (text.icompare("no") == 0) {
        value = false;
        return 0;
    }
    return kBadFormat;
}

void VRSCmdLine::validated(const VRSStringRef& name) {
    VRSString key(name);
    // Marks the entry in m_options alone; a name that was not given is ignored, and duplicates
    // keep their flag.
    Option* opt = m_options.find(key);
    if (opt != nullptr)
        opt->validated = true;
}

const VRSCmdLine::OptionTable& VRSCmdLine::invalidOptions() {
    // The first call fixes the list: options stored or marked later do not change it. Its entries
    // are the same key and option pointers that m_options holds, not copies.
    if (!m_invalidBuilt) {
        OptionTable::Iterator it(m_options);
        VRSString* key;
        Option* opt;
        while (it.next(key, opt))
            if (!opt->validated)
                m_invalid.append(key, opt);
        m_invalidBuilt = true;
    }
    return m_invalid;
}

int VRSCmdLine::getCmdName(VRSStringRef& name) const {
    // An empty first argument counts as no name as well.
    if (m_cmdName.getLen() == 0)
        return static_cast<int>(VRS_S_NOT_AVAILABLE);
    name.set(m_cmdName);
    return 0;
}
