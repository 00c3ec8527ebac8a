/*
 * Keeps named token keys in one process-wide table and offers C functions to add, find and remove
 * them. These functions work on a single instance that is built on first use. A key file is read
 * before its entry is made, so a file that fails leaves the table unchanged. Loading from a
 * configuration stanza adds the keys whose files can be read and logs a warning for the others.
 */
#include "webruntime/cdsso/cdsso_keytab.h"

#include <cstring>
#include <string>

#include "webruntime/cdsso/cdsso.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr int kSubCdsso = 11;
constexpr uint32_t kMsgKeyFile = 0x38CF07C2;      // NTXWA1986W  Error reading key file %s
constexpr uint32_t kMsgNoCdssoKeys = 0x38CF0818;  // NTXWA2072E
constexpr uint32_t kMsgNoEccKeys = 0x38CF0819;    // NTXWA2073E

}  // namespace

CDSSOKeyTable& CDSSOKeyTable::instance() {
    static CDSSOKeyTable* table = new CDSSOKeyTable;  // lives until the process ends
    return *table;
}

// Takes over the key but does not look for an entry of the same name: a second one goes behind the
// first and stays hidden until the first is removed.
void CDSSOKeyTable::addKey(const char* name, CDSSOKey* key) {
    m_entries.push_back(new CDSSOKeyTableEntry(name, key));
}

CDSSOKeyTableEntry* CDSSOKeyTable::findEntry(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    size_t len = std::strlen(name);
    for (CDSSOKeyTableEntry* e : m_entries) {
        // Length goes first, so memcmp reads only bytes that both names have; letter case counts.
        if (e->name.length() == len && std::memcmp(e->name.c_str(), name, len) == 0) {
            return e;
        }
    }
    return nullptr;
}

void CDSSOKeyTable::removeKey(const char* name) {
    CDSSOKeyTableEntry* e = findEntry(name);
    if (e == nullptr) {
        return;
    }
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (*it == e) {
            m_entries.erase(it);
            break;
        }
    }
    // The key may still be in use by a coder on another thread: it stays allocated.
    m_removed.push_back(e->key);
    // Frees only the entry; its key pointer was saved in m_removed just above.
    delete e;
}

CDSSOKey* CDSSOKeyTable::getKey(const char* name) const {
    CDSSOKeyTableEntry* e = findEntry(name);
    return e != nullptr ? e->key : nullptr;
}

extern "C" {

uint32_t cdsso_keytab_add_file(const char* name, const char* path) {
    auto* key = new CDSSODesKey(defaultHasher());
    if (key->readFromFile(path) != CDSSOKey::SUCCESS) {
        delete key;
        return CDSSO_KEY_FILE_UNREADABLE;
    }
    CDSSOKeyTable::instance().addKey(name, key);
    return 0;
}

uint32_t cdsso_keytab_add_buffer(const char* name, unsigned char* key, uint32_t length) {
    CDSSOKeyTable::instance().addKey(name, new CDSSODesKey(length, key, defaultHasher()));
    return 0;
}

uint32_t cdsso_keytab_search(const char* name) {
    return CDSSOKeyTable::instance().findEntry(name) != nullptr ? 0 : 1;
}

uint32_t cdsso_keytab_remove(const char* name) {
    CDSSOKeyTable::instance().removeKey(name);
    return 0;
}

// Walks the stanza's pairs and keeps two results apart: loaded says whether a key is held, status
// is that of the last file read. Files that read well, fail and read well give 0, 11, 0, so 0 is
// returned; a stanza with failures only gives 2.
uint32_t cdsso_keytab_configure(const ksw_config_interface_s* config, const char* source,
                                const char* stanzaPrefix, const char* qualifier,
                                const char* keyPrefix, int ecommunity) {
    std::string stanza = stanzaPrefix != nullptr ? std::string(stanzaPrefix) + "-domain-keys"
                         : ecommunity           ? "e-community-domain-keys"
                                                : "cdsso-peers";
    bool loaded = false;
    uint32_t status = 0;
    ksw_config_pair* pairs = nullptr;
    if (config != nullptr && config->load_stanza != nullptr &&
        config->load_stanza(source, stanza.c_str(), qualifier, &pairs) && pairs != nullptr) {
        CDSSOKeyTable& table = CDSSOKeyTable::instance();
        for (ksw_config_pair* p = pairs; p->name != nullptr && p->value != nullptr; ++p) {
            std::string name = keyPrefix != nullptr ? std::string(keyPrefix) + ":" + p->name
                                                    : std::string(p->name);
            // Only the first name is tested, as a sign that this stanza was loaded earlier;
            // without the test a second call would add its keys again behind the old ones.
            if (p == pairs && table.findEntry(name.c_str()) != nullptr) {
                loaded = true;  // configured before: nothing is read again
                status = 0;
                break;
            }
            auto* key = new CDSSODesKey(defaultHasher());
            if (key->readFromFile(p->value) != CDSSOKey::SUCCESS) {
                delete key;
                status = CDSSO_KEY_FILE_UNREADABLE;
                VRW_LOG(VRW_SVC_WWA, kSubCdsso, VRW_SVC_WARNING, kMsgKeyFile, "%s", p->value);
            } else {
                table.addKey(name.c_str(), key);
                status = 0;
                loaded = true;
            }
        }
        // Also reached after the early break, so the pairs are released on each path that got
        // them.
        config->release_stanza_data(pairs);
    }
    if (loaded) {
        return status;
    }
    VRW_LOG(VRW_SVC_WWA, kSubCdsso, VRW_SVC_ERROR, ecommunity ? kMsgNoEccKeys : kMsgNoCdssoKeys,
            "%s", stanza.c_str());
    return CDSSO_INVALID;
}

}  // extern "C"
