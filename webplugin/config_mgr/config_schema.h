// Configuration schemas: what one component expects of the configuration file. A schema
// declares keys (with defaults, and whether a virtual host may override them), loads them
// into configuration values, checks the file against the declarations and prints what it sees.
//
// A qualified key is looked up first in the qualified stanza [stanza:qualifier] and only when
// it is absent there in the general stanza [stanza].
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "webplugin/config_mgr/config_data.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/file/stanza.h"

inline constexpr uint32_t GTWCFG_S_NOT_AVAILABLE = 0x35F02002u;      // QLBIC0002E
inline constexpr uint32_t GTWCFG_S_BAD_SCHEMA = 0x35F020DAu;         // QLBIC0218E
inline constexpr uint32_t GTWCFG_S_BAD_VALUE_LOG = 0x35F020DBu;      // QLBIC0219E
inline constexpr uint32_t GTWCFG_S_BAD_VALUE = 0x35F020DCu;          // QLBIC0220E
inline constexpr uint32_t GTWCFG_S_UNKNOWN_ENTRY_LOG = 0x35F020E6u;  // QLBIC0230W
inline constexpr uint32_t GTWCFG_S_UNKNOWN_ENTRY = 0x35F020E7u;      // QLBIC0231W
inline constexpr uint32_t GTWCFG_S_STANZA_ACCESS = 0x35E1E0EAu;      // QLBCO0234E
inline constexpr uint32_t GTWCFG_S_FILE_INVALID = 0x35F02463u;       // QLBIC1123E

class GTWConfigMgr;

class GTWConfigUpdater {
  public:
    virtual ~GTWConfigUpdater() = default;
    virtual void update(int reason) = 0;
};

class GTWConfigSchema {
  public:
    explicit GTWConfigSchema(const char* name);
    virtual ~GTWConfigSchema();

    // The qualifier (a virtual host's name, UTF-8) converted to the local code page.
    uint32_t setQualifier(const char* qualifier);
    const GTWLCPString& getQualifier() const { return m_qualifier; }
    const GTWString& getName() const { return m_name; }
    uint32_t validationResult() const { return m_validationResult; }
    uint32_t addUpdater(GTWConfigUpdater* updater) {
        m_updater = updater;
        return 0;
    }
    uint32_t update(int reason) {
        if (m_updater != nullptr) {
            m_updater->update(reason);
        }
        return 0;
    }
    // True when the two qualifiers are equal.
    virtual bool matches(const GTWConfigSchema& other) const;

  protected:
    friend class GTWConfigMgr;
    virtual uint32_t validate() = 0;
    virtual uint32_t dumpSchema(FILE* out) = 0;
    void setValidationResult(uint32_t status) { m_validationResult = status; }
    void setConfigMgrFile(gtwStanzaFile* file) { m_file = file; }
    gtwStanzaFile* configFile() const { return m_file; }
    // The name of the qualified stanza: stanza ":" qualifier, in the local code page.
    GTWLCPString qualifiedName(const GTWLCPString& stanza) const;
    // Logs that a stanza could not be read (the file reports an error) and returns the
    // file's status.
    uint32_t stanzaAccessError(const char* stanza) const;
    // Checks the entries of the stanza and, with a qualifier, of the qualified stanza: every
    // entry that known(key, qualified) refuses is logged as unrecognized. The result is
    // GTWCFG_S_UNKNOWN_ENTRY when one was, otherwise 0.
    uint32_t checkStanzaEntries(const GTWLCPString& stanza,
                                const std::function<bool(const char* key, bool qualified)>& known);
    const char* filePath() const { return m_file && m_file->stzPath ? m_file->stzPath : ""; }
    // Calls fn(key, value) for each entry of the stanza (the value as the file gives it,
    // possibly null) until fn returns a status, then checks the file's status. exists, when
    // given, tells whether the stanza was found.
    template <class Fn>
    uint32_t walkStanza(const char* stanza, Fn fn, bool* exists = nullptr) {
        const bool found = gtwStzMoveStanza(m_file, stanza) != 0;
        if (exists != nullptr) {
            *exists = found;
        }
        if (found) {
            while (m_file->stzKey != nullptr) {
                const uint32_t st = fn(m_file->stzKey, m_file->stzValue);
                if (st != 0) {
                    return st;
                }
                if (!gtwStzMoveNextEntry(m_file)) {
                    break;
                }
            }
        }
        if (m_file->stzStatus != 0) {
            return stanzaAccessError(stanza);
        }
        return 0;
    }

    GTWConfigUpdater* m_updater = nullptr;
    GTWLCPString m_qualifier;
    GTWString m_name;
    uint32_t m_validationResult = GTWCFG_S_NOT_AVAILABLE;
    gtwStanzaFile* m_file = nullptr;
};

class GTWConfigSchemaEntry {
  public:
    GTWConfigSchemaEntry() = default;
    virtual ~GTWConfigSchemaEntry() = default;

    // All texts UTF-8; a null default clears the default.
    uint32_t set(const char* stanza, const char* name, bool qualified,
                 const char* defaultValue = nullptr);
    const GTWLCPString& getStanza() const { return m_stanza; }
    const GTWLCPString& getName() const { return m_name; }
    // The default text, or null when there is none.
    const char* getDefaultValue() const {
        return m_default.getLen() > 0 ? m_default.getData() : nullptr;
    }
    bool shouldQualify() const { return m_qualified; }

  protected:
    friend class GTWConfigEntriesSchema;
    bool matches(const GTWLCPString& stanza, const char* key, bool qualified) const;
    bool matches(const GTWConfigSchemaEntry& other) const;

    GTWLCPString m_stanza;
    GTWLCPString m_name;
    GTWLCPString m_default;
    bool m_qualified = false;
};

class GTWConfigEntriesSchema : public GTWConfigSchema {
  public:
    explicit GTWConfigEntriesSchema(const char* name);
    ~GTWConfigEntriesSchema() override;

    // Appends the entry, which the schema owns from then on; 0 or 0x35F0200C.
    uint32_t addEntry(GTWConfigSchemaEntry* entry);
    // Declares and appends a new entry (GTWConfigSchemaEntry::set); 0, the declaration's status
    // or 0x35F0200C.
    uint32_t addEntry(const char* stanza, const char* name, bool qualified,
                      const char* defaultValue = nullptr);
    int entries() const { return static_cast<int>(m_entries.size()); }

    bool matches(const GTWConfigSchema& other) const override;
    // Loads the entry at index into value.
    virtual uint32_t loadData(GTWConfigData* value, int index);
    // index -1: entry i into values[i] for every entry; otherwise that entry into values[0].
    virtual uint32_t loadData(GTWConfigData** values, int index);

  protected:
    uint32_t validate() override;
    uint32_t dumpSchema(FILE* out) override;
    virtual uint32_t validateEntry(const GTWLCPString& stanza, const char* key, bool qualified);

  private:
    uint32_t loadSingle(const GTWConfigSchemaEntry& entry, GTWConfigData* value);
    uint32_t loadMulti(const GTWConfigSchemaEntry& entry, GTWConfigData* value,
                       bool* fromQualified);
    uint32_t collectStanza(const char* stanza, const GTWConfigSchemaEntry& entry,
                           GTWConfigData* value, bool* stored);
    uint32_t applyDefault(const GTWConfigSchemaEntry& entry, GTWConfigData* value);
    uint32_t setFromFile(const char* stanza, const GTWConfigSchemaEntry& entry,
                         GTWConfigData* value, const char* text);

    std::vector<std::unique_ptr<GTWConfigSchemaEntry>> m_entries;
};
