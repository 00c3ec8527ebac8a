#include "webplugin/config_mgr/config_schema.h"

#include <cstring>
#include <new>
#include <string>

#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/file/config_log.h"

namespace {

// Stores UTF-8 text in the local code page; text that does not convert is kept as given.
void assignLCP(GTWLCPString& out, const char* utf8) {
    out.clear();
    if (utf8 == nullptr) {
        return;
    }
    GTWStringRef ref(utf8, -1, true);
    if (!out.assignConvertedUTF8ToCP(ref)) {
        out.assign(utf8);
    }
}

bool sameText(const GTWLCPString& a, const char* b) {
    size_t n = std::strlen(b);
    return static_cast<size_t>(a.getLen()) == n && std::memcmp(a.getData(), b, n) == 0;
}

bool sameText(const GTWLCPString& a, const GTWLCPString& b) {
    return a.getLen() == b.getLen() && std::memcmp(a.getData(), b.getData(), a.getLen()) == 0;
}

}  // namespace

// ---- GTWConfigSchema ----

GTWConfigSchema::GTWConfigSchema(const char* name) {
    if (name != nullptr) {
        m_name.assign(name);
    }
}

GTWConfigSchema::~GTWConfigSchema() = default;

uint32_t GTWConfigSchema::setQualifier(const char* qualifier) {
    assignLCP(m_qualifier, qualifier);
    return 0;
}

bool GTWConfigSchema::matches(const GTWConfigSchema& other) const {
    return sameText(m_qualifier, other.m_qualifier);
}

GTWLCPString GTWConfigSchema::qualifiedName(const GTWLCPString& stanza) const {
    GTWLCPString name(stanza.getData(), stanza.getLen());
    name.append(':');
    name.append(m_qualifier);
    return name;
}

uint32_t GTWConfigSchema::stanzaAccessError(const char* stanza) const {
    gtwcfg_log(GTWCFG_LOG_CONFIG, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, GTWCFG_S_STANZA_ACCESS,
               "QLBCO0234E   The stanza %s in the %s configuration file could not be accessed.\n",
               stanza, filePath());
    return m_file->stzStatus;
}

uint32_t GTWConfigSchema::checkStanzaEntries(
    const GTWLCPString& stanza, const std::function<bool(const char* key, bool qualified)>& known) {
    uint32_t result = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool qualified = pass == 1;
        if (qualified && m_qualifier.getLen() == 0) {
            break;
        }
        GTWLCPString name = qualified ? qualifiedName(stanza) : GTWLCPString(stanza);
        if (!gtwStzMoveStanza(m_file, name.getData())) {
            continue;
        }
        while (m_file->stzKey != nullptr) {
            const char* key = m_file->stzKey;
            if (!known(key, qualified)) {
                gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_WARNING,
                           GTWCFG_S_UNKNOWN_ENTRY_LOG,
                           "QLBIC0230W   An unrecognized configuration entry, %s = %s, was "
                           "found in the %s stanza of the %s configuration file.",
                           key, gtwcfg_printable_value(key, m_file->stzValue), name.getData(),
                           filePath());
                result = GTWCFG_S_UNKNOWN_ENTRY;
            }
            if (!gtwStzMoveNextEntry(m_file)) {
                break;
            }
        }
    }
    return result;
}

// ---- GTWConfigSchemaEntry ----

uint32_t GTWConfigSchemaEntry::set(const char* stanza, const char* name, bool qualified,
                                   const char* defaultValue) {
    assignLCP(m_stanza, stanza);
    assignLCP(m_name, name);
    assignLCP(m_default, defaultValue);
    m_qualified = qualified;
    return 0;
}

bool GTWConfigSchemaEntry::matches(const GTWLCPString& stanza, const char* key,
                                   bool qualified) const {
    if (qualified && !m_qualified) {
        return false;
    }
    return sameText(m_stanza, stanza) && sameText(m_name, key);
}

bool GTWConfigSchemaEntry::matches(const GTWConfigSchemaEntry& other) const {
    return m_qualified == other.m_qualified && sameText(m_stanza, other.m_stanza) &&
           sameText(m_name, other.m_name) && sameText(m_default, other.m_default);
}

// ---- GTWConfigEntriesSchema ----

GTWConfigEntriesSchema::GTWConfigEntriesSchema(const char* name) : GTWConfigSchema(name) {}

GTWConfigEntriesSchema::~GTWConfigEntriesSchema() = default;

uint32_t GTWConfigEntriesSchema::addEntry(GTWConfigSchemaEntry* entry) {
    try {
        m_entries.emplace_back(entry);
    } catch (const std::bad_alloc&) {
        return GTWCFG_S_NO_MEMORY;
    }
    return 0;
}

uint32_t GTWConfigEntriesSchema::addEntry(const char* stanza, const char* name, bool qualified,
                                          const char* defaultValue) {
    auto* entry = new (std::nothrow) GTWConfigSchemaEntry;
    if (entry == nullptr)
        return GTWCFG_S_NO_MEMORY;
    uint32_t st = entry->set(stanza, name, qualified, defaultValue);
    if (st == 0)
        st = addEntry(entry);
    if (st != 0)
        delete entry;
    return st;
}

bool GTWConfigEntriesSchema::matches(const GTWConfigSchema& other) const {
    const auto* o = dynamic_cast<const GTWConfigEntriesSchema*>(&other);
    if (o == nullptr || !GTWConfigSchema::matches(other) ||
        o->m_entries.size() != m_entries.size()) {
        return false;
    }
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (!m_entries[i]->matches(*o->m_entries[i])) {
            return false;
        }
    }
    return true;
}

uint32_t GTWConfigEntriesSchema::loadData(GTWConfigData* value, int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_entries.size() || !m_entries[index] ||
        value == nullptr || m_file == nullptr) {
        return GTWCFG_S_BAD_SCHEMA;
    }
    const GTWConfigSchemaEntry& entry = *m_entries[index];
    if (value->isMultiValued()) {
        bool fromQualified = false;
        return loadMulti(entry, value, &fromQualified);
    }
    return loadSingle(entry, value);
}

uint32_t GTWConfigEntriesSchema::loadData(GTWConfigData** values, int index) {
    if (index != -1) {
        return loadData(values[0], index);
    }
    for (size_t i = 0; i < m_entries.size(); ++i) {
        uint32_t st = loadData(values[i], static_cast<int>(i));
        if (st != 0) {
            return st;
        }
    }
    return 0;
}

uint32_t GTWConfigEntriesSchema::setFromFile(const char* stanza, const GTWConfigSchemaEntry& entry,
                                             GTWConfigData* value, const char* text) {
    GTWLCPStringRef ref(text ? text : "", -1, true);
    if (value->setLCPValue(ref) == 0) {
        return 0;
    }
    const char* key = entry.getName().getData();
    gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, GTWCFG_S_BAD_VALUE_LOG,
               "QLBIC0219E   In stanza [%s] of %s, the %s configuration parameter value '%s' is "
               "invalid.",
               m_file->stzStanza ? m_file->stzStanza : stanza, filePath(), key,
               gtwcfg_printable_value(key, text ? text : ""));
    return GTWCFG_S_BAD_VALUE;
}

uint32_t GTWConfigEntriesSchema::applyDefault(const GTWConfigSchemaEntry& entry,
                                              GTWConfigData* value) {
    const char* def = entry.getDefaultValue();
    if (value->dataIsSet() || def == nullptr) {
        return 0;
    }
    GTWLCPStringRef ref(def, -1, true);
    uint32_t st = value->setLCPValue(ref);
    if (st != 0) {
        return st;
    }
    value->setIsDefault(true);
    return 0;
}

uint32_t GTWConfigEntriesSchema::loadSingle(const GTWConfigSchemaEntry& entry,
                                            GTWConfigData* value) {
    const char* key = entry.getName().getData();
    bool found = false;
    if (entry.shouldQualify()) {
        GTWLCPString qn = qualifiedName(entry.getStanza());
        if (gtwStzMoveEntry(m_file, qn.getData(), key)) {
            found = true;
            uint32_t st = setFromFile(qn.getData(), entry, value, m_file->stzValue);
            if (st != 0) {
                return st;
            }
        }
    }
    if (!found && gtwStzMoveEntry(m_file, entry.getStanza().getData(), key)) {
        uint32_t st = setFromFile(entry.getStanza().getData(), entry, value, m_file->stzValue);
        if (st != 0) {
            return st;
        }
    }
    return applyDefault(entry, value);
}

uint32_t GTWConfigEntriesSchema::collectStanza(const char* stanza,
                                               const GTWConfigSchemaEntry& entry,
                                               GTWConfigData* value, bool* stored) {
    const char* key = entry.getName().getData();
    return walkStanza(stanza, [&](const char* k, const char* v) -> uint32_t {
        if (std::strcmp(k, key) != 0) {
            return 0;
        }
        const uint32_t st = setFromFile(stanza, entry, value, v);
        if (st == 0) {
            *stored = true;
        }
        return st;
    });
}

uint32_t GTWConfigEntriesSchema::loadMulti(const GTWConfigSchemaEntry& entry, GTWConfigData* value,
                                           bool* fromQualified) {
    *fromQualified = false;
    bool stored = false;
    if (entry.shouldQualify()) {
        GTWLCPString qn = qualifiedName(entry.getStanza());
        uint32_t st = collectStanza(qn.getData(), entry, value, &stored);
        if (st != 0) {
            return st;
        }
        *fromQualified = stored;
    }
    if (!stored) {
        uint32_t st = collectStanza(entry.getStanza().getData(), entry, value, &stored);
        if (st != 0) {
            return st;
        }
    }
    return applyDefault(entry, value);
}

uint32_t GTWConfigEntriesSchema::validateEntry(const GTWLCPString& stanza, const char* key,
                                               bool qualified) {
    for (const auto& e : m_entries) {
        if (e->matches(stanza, key, qualified)) {
            return 0;
        }
    }
    return GTWCFG_S_UNKNOWN_ENTRY;
}

uint32_t GTWConfigEntriesSchema::validate() {
    uint32_t result = 0;
    std::vector<const GTWLCPString*> stanzas;
    for (const auto& e : m_entries) {
        bool seen = false;
        for (const GTWLCPString* s : stanzas) {
            seen = seen || sameText(*s, e->getStanza());
        }
        if (!seen) {
            stanzas.push_back(&e->getStanza());
        }
    }
    for (const GTWLCPString* s : stanzas) {
        if (checkStanzaEntries(*s, [&](const char* key, bool qualified) {
                return validateEntry(*s, key, qualified) == 0;
            }) != 0) {
            result = GTWCFG_S_UNKNOWN_ENTRY;
        }
    }
    return result;
}

uint32_t GTWConfigEntriesSchema::dumpSchema(FILE* out) {
    std::vector<std::string> printed;
    auto headerOf = [&](const GTWConfigSchemaEntry& e) {
        std::string h = "[";
        h.append(e.getStanza().getData(), e.getStanza().getLen());
        if (m_qualifier.getLen() > 0 && e.shouldQualify()) {
            h += ":";
            h.append(m_qualifier.getData(), m_qualifier.getLen());
        }
        return h + "]";
    };
    for (size_t i = 0; i < m_entries.size(); ++i) {
        std::string header = headerOf(*m_entries[i]);
        bool seen = false;
        for (const auto& p : printed) {
            seen = seen || p == header;
        }
        if (seen) {
            continue;
        }
        printed.push_back(header);
        std::fprintf(out, "\n%s\n", header.c_str());
        for (size_t j = i; j < m_entries.size(); ++j) {
            const GTWConfigSchemaEntry& e = *m_entries[j];
            if (headerOf(e) != header) {
                continue;
            }
            GTWConfigMVLCPString value;
            bool fromQualified = false;
            uint32_t st = loadMulti(e, &value, &fromQualified);
            const char* key = e.getName().getData();
            const char* text = "";
            if (value.dataIsSet()) {
                text = value.getValue().getData();
            } else if (e.getDefaultValue() != nullptr) {
                text = e.getDefaultValue();
            }
            std::fprintf(out, "%-25s = %-25s", key, gtwcfg_printable_value(key, text));
            if (st == 0 && value.isDefault()) {
                std::fprintf(out, " # default\n");
            } else if (st == 0 && value.dataIsSet() && m_qualifier.getLen() > 0 &&
                       e.shouldQualify() && !fromQualified) {
                std::fprintf(out, " # inherited from [%s]\n", e.getStanza().getData());
            } else {
                std::fprintf(out, "\n");
            }
        }
    }
    return 0;
}
