/*
 * Binds schemas to one open stanza file and answers the C tables' load calls through such schemas.
 * initialize opens and checks the file; registerSchema hands it to a schema and takes ownership. A
 * load builds a schema for the one request, registers it, reads through it and copies the result
 * into malloc memory that the release functions free. Registrations and file handle go together:
 * registering and finding need an open file, and closing it drops the schemas first.
 */
#include "webplugin/config_mgr/config_mgr.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "webplugin/core/file/config_log.h"
#include "serviceability/base/gtw_assert.h"

namespace {

const char kStars[] =
    "****************************************************************************";  // 76
const char kDashes[] =
    "----------------------------------------------------------------------------";  // 76

void logNoMemory() {
    gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, GTWCFG_S_NO_MEMORY,
               "QLBIC0012E   Memory could not be allocated.");
}

// The copy comes from malloc because the release functions give it back with free. A length of 0
// gives an empty string, so null means only that memory ran out.
char* heapCopy(const char* s, size_t n) {
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p != nullptr) {
        std::memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

// Pieces of a value split at commas: spaces before each piece skipped, no quoting.
std::vector<std::string> splitCommas(const char* text, int32_t n) {
    std::vector<std::string> out;
    // Text that is empty or all spaces gives no pieces, which loadStanza turns into a null value.
    // Otherwise empty pieces count: "a,,b" gives a, an empty piece and b, and "a," gives a and an
    // empty piece.
    bool blank = true;
    for (int32_t i = 0; i < n; ++i) {
        blank = blank && text[i] == ' ';
    }
    int32_t pos = 0;
    while (!blank) {
        while (pos < n && text[pos] == ' ') {
            ++pos;
        }
        int32_t end = pos;
        while (end < n && text[end] != ',') {
            ++end;
        }
        out.emplace_back(text + pos, static_cast<size_t>(end - pos));
        if (end >= n) {
            break;
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace

extern "C" {
// The functions are matched to the record's fields by position, so their order must follow the
// record's.
const ksw_config_interface_s gtw_common_interface = {
    GTWConfigMgr::tableLoadEntryObserveCommas, GTWConfigMgr::releaseEntryData,
    GTWConfigMgr::tableLoadStanzaObserveCommas, GTWConfigMgr::releaseStanzaData};
const ksw_config_interface_s gtw_common_interface_ignore_commas = {
    GTWConfigMgr::tableLoadEntryIgnoreCommas, GTWConfigMgr::releaseEntryData,
    GTWConfigMgr::tableLoadStanzaIgnoreCommas, GTWConfigMgr::releaseStanzaData};
}

// The leading :: is needed: in the class's scope the bare name would find the member itself, and
// the reference would be bound to itself.
const ksw_config_interface_s& GTWConfigMgr::gtw_common_interface = ::gtw_common_interface;
const ksw_config_interface_s& GTWConfigMgr::gtw_common_interface_ignore_commas =
    ::gtw_common_interface_ignore_commas;

GTWConfigMgr::~GTWConfigMgr() {
    shutdown();
}

void GTWConfigMgr::requireFile() const {
    if (m_file == nullptr) {
        gtw_assert_fail(__FILE__, __LINE__, "m_file");
    }
}

// Clearing destroys the entries, and each entry deletes its schema, so schema pointers kept by
// callers or got from findSchema dangle afterwards. Call it before closing the file, since the
// schemas hold its handle.
void GTWConfigMgr::dropRegistrations() {
    m_schemas.clear();
}

// The earlier file and its registrations go first, so a failed second call leaves the manager with
// no file rather than the old one. The new file name is kept even when opening fails.
uint32_t GTWConfigMgr::initialize(const char* fileName) {
    if (m_file != nullptr) {
        dropRegistrations();
        gtwStzFileClose(m_file);
        m_file = nullptr;
    }
    m_fileName.assign(fileName ? fileName : "");
    uint32_t st = 0;
    gtwStanzaFile* file = gtwStzFileOpen(fileName, GTW_STZ_READ_ONLY | GTW_STZ_INDEX, &st);
    if (file == nullptr) {
        return st;
    }
    // One malformed line would otherwise end the index there and silently drop every later
    // stanza: refuse the whole file, naming the line.
    int32_t line = 0;
    const char* text = nullptr;
    uint32_t lineStatus = gtwStzGetLineError(file, &line, &text);
    if (lineStatus != 0) {
        std::string where = "line " + std::to_string(line) + ": " + (text ? text : "");
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, GTWCFG_S_FILE_INVALID,
                   "QLBIC1123E   The '%s' configuration file is not valid: error: %s (error code: "
                   "%#x).",
                   fileName, where.c_str(), lineStatus);
        gtwStzFileClose(file);
        return lineStatus;
    }
    m_file = file;
    return 0;
}

// Sets the id to -1 before anything can fail, so only a recorded registration gives a valid one.
// The schema changes owner only when this returns 0; otherwise the caller still has to delete it.
uint32_t GTWConfigMgr::registerSchema(GTWConfigSchema* schema, SchemaEntry::config_schemas_e kind,
                                      int* id, bool validate) {
    requireFile();
    if (id != nullptr) {
        *id = -1;
    }
    if (schema == nullptr) {
        return GTWCFG_S_BAD_SCHEMA;
    }
    schema->setConfigMgrFile(m_file);
    auto* entry = new (std::nothrow) SchemaEntry{schema, kind};
    if (entry == nullptr) {
        logNoMemory();
        return GTWCFG_S_NO_MEMORY;
    }
    // emplace_back may have to grow the vector and can throw before a unique_ptr holds the raw
    // pointer, so the entry must then be deleted by hand. Its destructor would take the schema
    // with it, hence the pointer is cleared first.
    try {
        m_schemas.emplace_back(entry);
    } catch (const std::bad_alloc&) {
        entry->schema = nullptr;  // the schema stays with the caller
        delete entry;
        logNoMemory();
        return GTWCFG_S_NO_MEMORY;
    }
    if (id != nullptr) {
        *id = static_cast<int>(m_schemas.size()) - 1;
    }
    // The outcome of validation is stored in the schema and not returned: a schema whose stanza
    // has unknown entries is still registered, with status 0.
    if (validate) {
        schema->setValidationResult(schema->validate());
    }
    return 0;
}

uint32_t GTWConfigMgr::registerSchema(GTWConfigEntriesSchema* schema, int* id, bool validate) {
    return registerSchema(schema, SchemaEntry::entries_schema, id, validate);
}

uint32_t GTWConfigMgr::registerSchema(GTWConfigStanzaSchemaT<GTWString>* schema, int* id,
                                      bool validate) {
    return registerSchema(schema, SchemaEntry::string_stanza_schema, id, validate);
}

uint32_t GTWConfigMgr::registerSchema(GTWConfigStanzaSchemaT<GTWLCPString>* schema, int* id,
                                      bool validate) {
    return registerSchema(schema, SchemaEntry::lcp_stanza_schema, id, validate);
}

// An id is a position in m_schemas. On failure the output pointer is left as it was; on success
// the manager still owns the schema.
uint32_t GTWConfigMgr::findSchema(int id, GTWConfigSchema** schema) {
    requireFile();
    if (id < 0 || static_cast<size_t>(id) >= m_schemas.size() || !m_schemas[id]->schema) {
        return GTWCFG_S_NOT_AVAILABLE;
    }
    *schema = m_schemas[id]->schema;
    return 0;
}

uint32_t GTWConfigMgr::dump(FILE* out) {
    std::time_t now = std::time(nullptr);
    char timeText[64] = "\n";
    ctime_r(&now, timeText);
    std::fprintf(out, "%s\n%s%s\n\n", kStars, timeText, kStars);
    for (size_t i = 0; i < m_schemas.size(); ++i) {
        const SchemaEntry& e = *m_schemas[i];
        if (e.schema == nullptr) {
            continue;
        }
        // Each load through the C interface registers a schema of its own, so repeated loads leave
        // equal ones behind; only the first of them is printed.
        bool duplicate = false;
        for (size_t j = 0; j < i && !duplicate; ++j) {
            const SchemaEntry& earlier = *m_schemas[j];
            duplicate = earlier.kind == e.kind && earlier.schema != nullptr &&
                        earlier.schema->matches(*e.schema);
        }
        if (duplicate) {
            continue;
        }
        const GTWString& name = e.schema->getName();
        // The dashes fill what the name leaves of 61 characters, so headings line up:
        // GTWErrorPages has 13 characters and gets 48 dashes, and the line is 13 + 13 + 1 + 48 =
        // 75 wide.
        std::fprintf(out, "\n---- Schema: %s %.*s\n", name.getData(), 61 - name.getLen(), kDashes);
        uint32_t st = e.schema->dumpSchema(out);
        if (st != 0) {
            return st;
        }
    }
    std::fprintf(out, "\n%s\n\n", kStars);
    std::fflush(out);
    return 0;
}

// A second call finds m_file null and does nothing, so the destructor can follow an explicit
// shutdown. Testing the file alone is enough because schemas can be registered only while one is
// open.
uint32_t GTWConfigMgr::shutdown() {
    if (m_file != nullptr) {
        dropRegistrations();
        gtwStzFileClose(m_file);
        m_file = nullptr;
    }
    return 0;
}

// ---- C interface ----

int GTWConfigMgr::loadEntry(const char* stanza, const char* qualifier, const char* key,
                            char*** values, int optional, bool ignoreCommas) {
    if (!(stanza && key && values)) {
        gtw_assert_fail(__FILE__, __LINE__, "stanza_name && entry_name && value");
    }
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("gtw_common_interface");
    if (schema == nullptr) {
        logNoMemory();
        return 0;
    }
    if (qualifier != nullptr) {
        schema->setQualifier(qualifier);
    }
    auto* entry = new (std::nothrow) GTWConfigSchemaEntry;
    // set runs inside the condition, after the null test and before addEntry, so that both
    // failures share one cleanup. The entry is deleted here because the schema takes it over only
    // when addEntry returns 0; deleting a null entry does nothing.
    if (entry == nullptr ||
        (entry->set(stanza, key, qualifier != nullptr, nullptr), schema->addEntry(entry) != 0)) {
        delete entry;
        delete schema;
        logNoMemory();
        return 0;
    }
    int id = -1;
    // Once this succeeds the manager owns the schema, so the later returns must not delete it.
    // Validation is off: a schema that knows a single key would report the stanza's other keys as
    // unrecognized.
    if (registerSchema(schema, SchemaEntry::entries_schema, &id, false) != 0) {
        delete schema;
        return 0;
    }
    GTWConfigMVString value;
    value.ignoreCommas(ignoreCommas);
    if (schema->loadData(&value, 0) != 0) {
        return 0;
    }
    // A key that is present but empty counts as set: with commas observed it delivers an array
    // holding only the final null, and the result is 1.
    if (!value.dataIsSet()) {
        if (!optional) {
            gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35F020D3,
                       "QLBIC0211E   The %s stanza of %s requires specification of the %s "
                       "configuration parameter.",
                       stanza, m_fileName.getData(), key);
        }
        return 0;
    }
    size_t n = static_cast<size_t>(value.entries());
    // calloc leaves each unused slot null, which ends the array at any moment: after a failed copy
    // at index 2, releaseEntryData frees slots 0 and 1 and stops.
    char** array = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    if (array == nullptr) {
        logNoMemory();
        return 0;
    }
    GTWStringRef ref;
    for (size_t i = 0; i < n && value.next(&ref); ++i) {
        array[i] = heapCopy(ref.getData(), static_cast<size_t>(ref.getLen()));
        if (array[i] == nullptr) {
            releaseEntryData(array);
            logNoMemory();
            return 0;
        }
    }
    *values = array;
    return 1;
}

int GTWConfigMgr::loadStanza(const char* stanza, const char* qualifier, ksw_config_entry_s** pairs,
                             bool ignoreCommas) {
    if (!(stanza && pairs)) {
        gtw_assert_fail(__FILE__, __LINE__, "stanza_name && value");
    }
    auto* schema = new (std::nothrow) GTWConfigStanzaSchemaT<GTWString>("gtw_common_interface");
    if (schema == nullptr) {
        logNoMemory();
        return 0;
    }
    schema->setStanza(GTWStringRef(stanza, -1, true));
    // With inheritance off a host's stanza replaces the general one instead of adding to it. The
    // general one is still read when the host's stanza holds no entries.
    if (qualifier != nullptr) {
        schema->setQualifier(qualifier);
        schema->m_inherit = false;
    }
    int id = -1;
    if (registerSchema(schema, SchemaEntry::string_stanza_schema, &id, false) != 0) {
        delete schema;
        return 0;
    }
    // Lines that repeat a key are already joined in this table: "k = a, b" and "k = d" arrive as
    // one value "a, b, d", even when commas are to be ignored.
    GTWHashTable<GTWString, GTWString> table;
    if (table.initialize(23, true) != 0) {
        logNoMemory();
        return 0;
    }
    if (schema->loadEntries(table) != 0) {
        return 0;
    }
    std::vector<ksw_config_entry_s> out;
    bool ok = true;
    auto add = [&](const GTWString& key, const char* value, size_t n) {
        ksw_config_entry_s e{heapCopy(key.getData(), static_cast<size_t>(key.getLen())),
                             value ? heapCopy(value, n) : nullptr};
        if (e.name == nullptr || (value != nullptr && e.value == nullptr)) {
            std::free(e.name);
            std::free(e.value);
            ok = false;
            return;
        }
        out.push_back(e);
    };
    try {
        for (auto it = table.begin(); ok && !it.atEnd(); ++it) {
            const GTWString& key = *it.key();
            const GTWString& value = *it.value();
            if (ignoreCommas) {
                add(key, value.getLen() > 0 ? value.getData() : nullptr,
                    static_cast<size_t>(value.getLen()));
                continue;
            }
            std::vector<std::string> pieces = splitCommas(value.getData(), value.getLen());
            // A key with an empty value still gets one pair, with a null value, just as in the
            // branch above; without it the key would vanish. "list = x, y" gives two pairs, both
            // named list.
            if (pieces.empty()) {
                add(key, nullptr, 0);
            }
            for (const auto& p : pieces) {
                add(key, p.c_str(), p.size());
            }
        }
        out.push_back({nullptr, nullptr});
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ksw_config_entry_s* array = nullptr;
    if (ok) {
        array =
            static_cast<ksw_config_entry_s*>(std::malloc(out.size() * sizeof(ksw_config_entry_s)));
    }
    if (array == nullptr) {
        for (auto& e : out) {
            std::free(e.name);
            std::free(e.value);
        }
        logNoMemory();
        return 0;
    }
    // Only the pointers are copied. The vector's destructor does not touch the strings, so they
    // now belong to the array and are freed by releaseStanzaData.
    std::memcpy(array, out.data(), out.size() * sizeof(ksw_config_entry_s));
    *pairs = array;
    return 1;
}

int GTWConfigMgr::loadEntryObserveCommas(void* mgr, const char* stanza, const char* qualifier,
                                         const char* key, char*** values, int, int optional) {
    return static_cast<GTWConfigMgr*>(mgr)->loadEntry(stanza, qualifier, key, values, optional,
                                                      false);
}

int GTWConfigMgr::loadEntryIgnoreCommas(void* mgr, const char* stanza, const char* qualifier,
                                        const char* key, char*** values, int, int optional) {
    return static_cast<GTWConfigMgr*>(mgr)->loadEntry(stanza, qualifier, key, values, optional,
                                                      true);
}

int GTWConfigMgr::loadStanzaObserveCommas(void* mgr, const char* stanza, const char* qualifier,
                                          ksw_config_entry_s** pairs) {
    return static_cast<GTWConfigMgr*>(mgr)->loadStanza(stanza, qualifier, pairs, false);
}

int GTWConfigMgr::loadStanzaIgnoreCommas(void* mgr, const char* stanza, const char* qualifier,
                                         ksw_config_entry_s** pairs) {
    return static_cast<GTWConfigMgr*>(mgr)->loadStanza(stanza, qualifier, pairs, true);
}

namespace {
// The interface types its source as text, but it is the manager's own address; it must not be read
// as a string, and callers must pass a GTWConfigMgr pointer.
GTWConfigMgr* managerOf(const char* source) {
    return reinterpret_cast<GTWConfigMgr*>(const_cast<char*>(source));
}
}  // namespace

bool GTWConfigMgr::tableLoadEntryObserveCommas(const char* mgr, const char* stanza,
                                               const char* qualifier, const char* key,
                                               char*** values, int) {
    return managerOf(mgr)->loadEntry(stanza, qualifier, key, values, 1, false) == 1;
}

bool GTWConfigMgr::tableLoadEntryIgnoreCommas(const char* mgr, const char* stanza,
                                              const char* qualifier, const char* key,
                                              char*** values, int) {
    return managerOf(mgr)->loadEntry(stanza, qualifier, key, values, 1, true) == 1;
}

bool GTWConfigMgr::tableLoadStanzaObserveCommas(const char* mgr, const char* stanza,
                                                const char* qualifier, ksw_config_entry_s** pairs) {
    return managerOf(mgr)->loadStanza(stanza, qualifier, pairs, false) == 1;
}

bool GTWConfigMgr::tableLoadStanzaIgnoreCommas(const char* mgr, const char* stanza,
                                               const char* qualifier, ksw_config_entry_s** pairs) {
    return managerOf(mgr)->loadStanza(stanza, qualifier, pairs, true) == 1;
}

void GTWConfigMgr::releaseEntryData(char** values) {
    if (values == nullptr) {
        return;
    }
    for (char** v = values; *v != nullptr; ++v) {
        std::free(*v);
    }
    std::free(values);
}

void GTWConfigMgr::releaseStanzaData(ksw_config_entry_s* pairs) {
    if (pairs == nullptr) {
        return;
    }
    for (ksw_config_entry_s* p = pairs; p->name != nullptr || p->value != nullptr; ++p) {
        std::free(p->name);
        std::free(p->value);
    }
    std::free(pairs);
}

extern "C" {

void* gtw_config_mgr_create(const char* fileName, uint32_t* status) {
    auto* mgr = new (std::nothrow) GTWConfigMgr;
    uint32_t st = mgr ? mgr->initialize(fileName) : GTWCFG_S_NO_MEMORY;
    if (status != nullptr) {
        *status = st;
    }
    // A manager without an open file is not handed out, since its loads would stop in requireFile.
    if (st != 0) {
        delete mgr;
        return nullptr;
    }
    return mgr;
}

uint32_t gtw_config_mgr_dump(void* mgr, FILE* out) {
    return static_cast<GTWConfigMgr*>(mgr)->dump(out);
}

void gtw_config_mgr_destroy(void* mgr) {
    delete static_cast<GTWConfigMgr*>(mgr);
}

}  // extern "C"
