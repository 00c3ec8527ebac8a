// GTWConfigMgr: one open configuration file in stanza format, the schemas that components
// register against it, and the C callback tables over it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "webplugin/config_mgr/config_interface.h"
#include "webplugin/config_mgr/config_schema.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/file/stanza.h"

class GTWConfigMgr {
  public:
    struct SchemaEntry {
        enum config_schemas_e {
            entries_schema = 0,
            string_stanza_schema = 1,
            lcp_stanza_schema = 2
        };
        GTWConfigSchema* schema;
        config_schemas_e kind;
        ~SchemaEntry() { delete schema; }
    };

    GTWConfigMgr() = default;
    GTWConfigMgr(const GTWConfigMgr&) = delete;
    GTWConfigMgr& operator=(const GTWConfigMgr&) = delete;
    virtual ~GTWConfigMgr();

    // Opens the file (read-only, indexed). A file with a malformed line is refused: the line
    // is reported with its number and text, and its status returned.
    uint32_t initialize(const char* fileName);

    // Registers a schema; from then on the manager owns it. The id is the registration's
    // position. 0, or 0x35F0200C when the registration cannot be recorded: the id is then
    // -1 and the schema stays with the caller.
    uint32_t registerSchema(GTWConfigEntriesSchema* schema, int* id, bool validate);
    uint32_t registerSchema(GTWConfigStanzaSchemaT<GTWString>* schema, int* id, bool validate);
    uint32_t registerSchema(GTWConfigStanzaSchemaT<GTWLCPString>* schema, int* id, bool validate);

    uint32_t findSchema(int id, GTWConfigSchema** schema);
    const GTWString& getFileName() const { return m_fileName; }
    uint32_t dump(FILE* out);
    uint32_t shutdown();
    int registrations() const { return static_cast<int>(m_schemas.size()); }

    static const ksw_config_interface_s& gtw_common_interface;
    static const ksw_config_interface_s& gtw_common_interface_ignore_commas;

    // The operations of the tables. Each takes the manager as its configuration source.
    // Through the tables a missing key gives no data and no message, as the web runtime's
    // own implementation of the interface behaves.
    static bool tableLoadEntryObserveCommas(const char* mgr, const char* stanza,
                                            const char* qualifier, const char* key, char*** values,
                                            int flags);
    static bool tableLoadEntryIgnoreCommas(const char* mgr, const char* stanza,
                                           const char* qualifier, const char* key, char*** values,
                                           int flags);
    static bool tableLoadStanzaObserveCommas(const char* mgr, const char* stanza,
                                             const char* qualifier, ksw_config_entry_s** pairs);
    static bool tableLoadStanzaIgnoreCommas(const char* mgr, const char* stanza,
                                            const char* qualifier, ksw_config_entry_s** pairs);

    // The load operations with every argument: 1 when data is delivered, else 0. A missing
    // key that is not optional is logged.
    static int loadEntryObserveCommas(void* mgr, const char* stanza, const char* qualifier,
                                      const char* key, char*** values, int reserved, int optional);
    static int loadEntryIgnoreCommas(void* mgr, const char* stanza, const char* qualifier,
                                     const char* key, char*** values, int reserved, int optional);
    static int loadStanzaObserveCommas(void* mgr, const char* stanza, const char* qualifier,
                                       ksw_config_entry_s** pairs);
    static int loadStanzaIgnoreCommas(void* mgr, const char* stanza, const char* qualifier,
                                      ksw_config_entry_s** pairs);
    static void releaseEntryData(char** values);
    static void releaseStanzaData(ksw_config_entry_s* pairs);

  private:
    uint32_t registerSchema(GTWConfigSchema* schema, SchemaEntry::config_schemas_e kind, int* id,
                            bool validate);
    void dropRegistrations();
    void requireFile() const;
    int loadEntry(const char* stanza, const char* qualifier, const char* key, char*** values,
                  int optional, bool ignoreCommas);
    int loadStanza(const char* stanza, const char* qualifier, ksw_config_entry_s** pairs,
                   bool ignoreCommas);

    std::vector<std::unique_ptr<SchemaEntry>> m_schemas;
    GTWString m_fileName;
    gtwStanzaFile* m_file = nullptr;
};
