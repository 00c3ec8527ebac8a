#include "sessionserver/core/vrs_cmd_line.h"

#include "sessionserver/core/vrs_stanza.h"
#include "sessionserver/core/vrs_util.h"

namespace {

constexpr int kBuckets = 29;
constexpr int kBadFormat = 0x38C53137;

int no_memory() {
    VRS_LOG_CORE_ERROR("", VRS_S_NO_MEMORY);
    return static_cast<int>(VRS_S_NO_MEMORY);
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
        uint32_t st = m_options.find(*key) != nullptr ? m_duplicates.append(key, opt)
                                                      : m_options.insert(key, opt);
        ok = st == 0;
    }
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
        vrsStzFileClose(h);
        return static_cast<int>(st);
    }
    if (vrsStzMoveStanza(h, section)) {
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
    Option* opt = m_options.find(key);
    if (opt != nullptr)
        opt->validated = true;
}

const VRSCmdLine::OptionTable& VRSCmdLine::invalidOptions() {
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
    if (m_cmdName.getLen() == 0)
        return static_cast<int>(VRS_S_NOT_AVAILABLE);
    name.set(m_cmdName);
    return 0;
}
