#include "webplugin/core/sundry/command_line.h"

#include <cstring>
#include <new>
#include <string>

#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/file/stanza.h"

namespace {

constexpr uint32_t kBuckets = 29;

// UTF-8 form of local-code-page text; text that does not convert is kept as it is.
void toUTF8(GTWString& out, const char* lcp) {
    GTWLCPStringRef ref(lcp, -1, true);
    if (!out.assignConvertedCPToUTF8(ref)) {
        out.assign(lcp);
    }
}

void toLCP(GTWLCPString& out, const GTWStringRef& utf8) {
    if (!out.assignConvertedUTF8ToCP(utf8)) {
        out.assign(utf8.getData(), utf8.getLen());
    }
}

bool same(const GTWLCPString& a, const char* b) {
    return a.compare(b, static_cast<int32_t>(std::strlen(b))) == 0;
}

}  // namespace

uint32_t GTWCmdLine::add(const char* name, const char* value, const char* rspFile,
                         const char* rspStanza, bool replaceEqual) {
    GTWLCPString probe(name);
    Option* existing = m_options.findValue(probe);
    if (existing != nullptr && same(existing->value, value) && !replaceEqual) {
        return 0;
    }
    auto* key = new GTWLCPString(name);
    auto* keyUTF8 = new GTWString;
    auto* opt = new (std::nothrow) Option;
    auto* optUTF8 = new (std::nothrow) OptionUTF8;
    bool ok = key && keyUTF8 && opt && optUTF8;
    if (ok) {
        toUTF8(*keyUTF8, name);
        ok = opt->value.assign(value) && opt->rspFile.assign(rspFile) &&
             opt->rspStanza.assign(rspStanza);
        toUTF8(optUTF8->value, value);
        toUTF8(optUTF8->rspFile, rspFile);
        toUTF8(optUTF8->rspStanza, rspStanza);
    }
    if (!ok) {
        delete key;
        delete keyUTF8;
        delete opt;
        delete optUTF8;
        return GTWCMD_S_NO_MEMORY;
    }
    Options* table = &m_options;
    OptionsUTF8* tableUTF8 = &m_optionsUTF8;
    if (existing != nullptr && !same(existing->value, value)) {
        table = &m_duplicates;  // the first option stays; the conflict is recorded
        tableUTF8 = &m_duplicatesUTF8;
    } else if (existing != nullptr) {
        m_options.remove(probe);  // an equal repetition replaces the earlier option
        m_optionsUTF8.remove(*keyUTF8);
    }
    uint32_t st = table->insert(key, opt);
    if (st != 0) {
        delete key;
        delete opt;
        delete keyUTF8;
        delete optUTF8;
        return st;
    }
    st = tableUTF8->insert(keyUTF8, optUTF8);
    if (st != 0) {
        delete keyUTF8;
        delete optUTF8;
        return st;
    }
    return 0;
}

uint32_t GTWCmdLine::initialize(int argc, const char* const* argv) {
    if (m_initialized) {
        return GTWCMD_S_ALREADY_INIT;
    }
    m_initialized = true;
    if (m_options.initialize(kBuckets, true) != 0 ||
        m_optionsUTF8.initialize(kBuckets, true) != 0 ||
        m_duplicates.initialize(kBuckets, true) != 0 ||
        m_duplicatesUTF8.initialize(kBuckets, true) != 0 ||
        (!m_invalidBuilt && m_invalid.initialize(kBuckets, false) != 0) ||
        (!m_invalidUTF8Built && m_invalidUTF8.initialize(kBuckets, false) != 0)) {
        return GTWCMD_S_NO_MEMORY;
    }
    int i = 0;
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '-') {
        if (!m_cmdName.assign(argv[0])) {
            return GTWCMD_S_NO_MEMORY;
        }
        toUTF8(m_cmdNameUTF8, argv[0]);
        i = 1;
    }
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr || arg[0] != '-') {
            continue;  // neither an option nor a value
        }
        const char* value = "";
        if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') {
            value = argv[++i];
        }
        uint32_t st = add(arg + 1, value, "", "", true);
        if (st != 0) {
            return st;
        }
    }
    return 0;
}

uint32_t GTWCmdLine::findOption(const GTWLCPString& name, GTWLCPStringRef& value) {
    if (!m_initialized) {
        return GTWCMD_S_NOT_INIT;
    }
    Option* o = m_options.findValue(name);
    if (o == nullptr) {
        return GTWCMD_S_NOT_AVAILABLE;
    }
    value.set(o->value);
    return 0;
}

uint32_t GTWCmdLine::findOption(const GTWString& name, GTWStringRef& value) {
    if (!m_initialized) {
        return GTWCMD_S_NOT_INIT;
    }
    OptionUTF8* o = m_optionsUTF8.findValue(name);
    if (o == nullptr) {
        return GTWCMD_S_NOT_AVAILABLE;
    }
    value.set(o->value);
    return 0;
}

uint32_t GTWCmdLine::getCmdName(GTWLCPStringRef& name) {
    if (!m_initialized) {
        return GTWCMD_S_NOT_INIT;
    }
    if (m_cmdName.getLen() == 0) {
        return GTWCMD_S_NOT_AVAILABLE;
    }
    name.set(m_cmdName);
    return 0;
}

uint32_t GTWCmdLine::getCmdName(GTWStringRef& name) {
    if (!m_initialized) {
        return GTWCMD_S_NOT_INIT;
    }
    if (m_cmdNameUTF8.getLen() == 0) {
        return GTWCMD_S_NOT_AVAILABLE;
    }
    name.set(m_cmdNameUTF8);
    return 0;
}

uint32_t GTWCmdLine::getNumOptions() {
    if (!m_initialized) {
        return GTWCMD_S_NOT_INIT;
    }
    return m_options.entries();
}

void GTWCmdLine::validated(const GTWLCPStringRef& name) {
    GTWLCPString lcp(name);
    GTWString utf8;
    toUTF8(utf8, lcp.getData());
    if (Option* o = m_options.findValue(lcp)) {
        o->isValidated = true;
    }
    if (OptionUTF8* o = m_optionsUTF8.findValue(utf8)) {
        o->isValidated = true;
    }
}

void GTWCmdLine::validated(const GTWStringRef& name) {
    GTWLCPString lcp;
    toLCP(lcp, name);
    GTWString utf8(name);
    if (Option* o = m_options.findValue(lcp)) {
        o->isValidated = true;
    }
    if (OptionUTF8* o = m_optionsUTF8.findValue(utf8)) {
        o->isValidated = true;
    }
}

GTWCmdLine::Options& GTWCmdLine::invalidOptions() {
    if (!m_invalidBuilt) {
        m_invalidBuilt = true;
        for (auto it = m_options.begin(); !it.atEnd(); ++it) {
            if (!it.value()->isValidated) {
                m_invalid.insert(it.key(), it.value());
            }
        }
    }
    return m_invalid;
}

GTWCmdLine::OptionsUTF8& GTWCmdLine::invalidOptionsUTF8() {
    if (!m_invalidUTF8Built) {
        m_invalidUTF8Built = true;
        for (auto it = m_optionsUTF8.begin(); !it.atEnd(); ++it) {
            if (!it.value()->isValidated) {
                m_invalidUTF8.insert(it.key(), it.value());
            }
        }
    }
    return m_invalidUTF8;
}

uint32_t GTWCmdLine::loadRspFile(const GTWLCPStringRef& file, const GTWLCPStringRef& stanza) {
    if (!m_initialized) {
        return GTWCMD_S_NOT_INIT;
    }
    std::string fileName(file.getData(), static_cast<size_t>(file.getLen()));
    std::string stanzaName(stanza.getData(), static_cast<size_t>(stanza.getLen()));
    // Read-only: a response file that may only be read serves as well.
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(fileName.c_str(), GTW_STZ_READ_ONLY, &st);
    if (h == nullptr) {
        return st;
    }
    if (gtwStzMoveStanza(h, stanzaName.c_str())) {
        while (h->stzKey != nullptr) {
            st = add(h->stzKey, h->stzValue ? h->stzValue : "", fileName.c_str(),
                     stanzaName.c_str(), false);
            if (st != 0) {
                gtwStzFileClose(h);
                return st;
            }
            if (!gtwStzMoveNextEntry(h)) {
                break;
            }
        }
    }
    st = h->stzStatus;
    gtwStzFileClose(h);
    return st;
}

uint32_t GTWCmdLine::loadRspFile(const GTWStringRef& file, const GTWStringRef& stanza) {
    GTWLCPString f, s;
    toLCP(f, file);
    toLCP(s, stanza);
    return loadRspFile(GTWLCPStringRef(f), GTWLCPStringRef(s));
}
