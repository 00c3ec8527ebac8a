// GTWConfigStanzaSchemaT: the schema of one stanza whose keys are data rather than declared
// names. The stanza is read into a key-to-value table or into a list of name-value pairs in
// file order. A virtual host's stanza [stanza:qualifier] takes precedence over the general
// stanza [stanza]; m_inherit decides whether the general stanza completes it.
//
// Wholly defined here: every library that uses it compiles its own instance.
#pragma once

#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <type_traits>

#include "webplugin/config_mgr/config_schema.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/file/config_log.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/list/list.h"

template <class T>
class GTWConfigStanzaSchemaT : public GTWConfigSchema {
  public:
    struct gtw_string_rule_pair {
        GTW_ALLOCATOR_AWARE_OPERATORS
        GTWString name;
        T value;
    };
    // Key of a searchable list of pairs: finds the pairs of one name.
    class gtw_string_rule_key {
      public:
        explicit gtw_string_rule_key(const GTWString& name) : m_name(name) {}
        int compare(const gtw_string_rule_pair& pair) const { return m_name.compare(pair.name); }

      private:
        const GTWString& m_name;
    };

    explicit GTWConfigStanzaSchemaT(const char* name) : GTWConfigSchema(name) {}
    ~GTWConfigStanzaSchemaT() override = default;

    uint32_t setStanza(const GTWStringRef& stanza) {
        m_stanza.clear();
        if (!m_stanza.assignConvertedUTF8ToCP(stanza)) {
            m_stanza.assign(stanza.getData(), stanza.getLen());
        }
        return 0;
    }

    // Table load: adds the stanza's keys to entries (a key given several times gets its
    // values joined by ", "); origins, when given, records true for keys of the virtual
    // host's stanza and false for those of the general stanza.
    virtual uint32_t loadEntries(GTWHashTable<GTWString, T>& entries,
                                 GTWHashTable<GTWString, bool>* origins) {
        std::set<std::string> hostKeys;
        if (m_qualifier.getLen() > 0) {
            GTWLCPString qn = qualifiedName(m_stanza);
            uint32_t st = walk(qn.getData(), [&](const char* key, const char* value) {
                return addEntry(entries, origins, key, value, true, &hostKeys, true);
            });
            if (st != 0) {
                return st;
            }
            if (!hostKeys.empty() && !m_inherit) {
                return 0;
            }
        }
        return walk(m_stanza.getData(), [&](const char* key, const char* value) {
            return addEntry(entries, origins, key, value, false, &hostKeys, false);
        });
    }
    virtual uint32_t loadEntries(GTWHashTable<GTWString, T>& entries) {
        return loadEntries(entries, nullptr);
    }

    // Rule-list load: one pair per entry in file order, the virtual host's pairs first.
    virtual uint32_t loadRules(GTWList<gtw_string_rule_pair>& rules) {
        bool hostExists = false;
        auto add = [&](const char* key, const char* value) -> uint32_t {
            auto* pair = new gtw_string_rule_pair;
            if (pair == nullptr) {
                return GTWCFG_S_NO_MEMORY;
            }
            if (!pair->name.assign(key) || !makeValue(pair->value, value, true) ||
                rules.append(pair) != 0) {
                delete pair;
                return GTWCFG_S_NO_MEMORY;
            }
            return 0;
        };
        if (m_qualifier.getLen() > 0) {
            GTWLCPString qn = qualifiedName(m_stanza);
            uint32_t st = walk(qn.getData(), add, &hostExists);
            if (st != 0) {
                return st;
            }
            if (hostExists && !m_inherit) {
                return 0;
            }
        }
        bool generalExists = false;
        uint32_t st = walk(m_stanza.getData(), add, &generalExists);
        if (st != 0) {
            return st;
        }
        return hostExists || generalExists ? 0 : GTWCFG_S_NOT_AVAILABLE;
    }

    bool matches(const GTWConfigSchema& other) const override {
        const auto* o = dynamic_cast<const GTWConfigStanzaSchemaT*>(&other);
        return o != nullptr && GTWConfigSchema::matches(other) &&
               m_stanza.compare(o->m_stanza) == 0 && m_inherit == o->m_inherit;
    }

    GTWLCPString m_stanza;
    bool m_inherit = true;
    GTWLCPString m_validEntries;

  protected:
    uint32_t validate() override {
        return checkStanzaEntries(m_stanza,
                                  [this](const char* key, bool) { return accepted(key); });
    }

    uint32_t dumpSchema(FILE* out) override {
        GTWHashTable<GTWString, T> entries;
        GTWHashTable<GTWString, bool> origins;
        if (entries.initialize(41, true) != 0 || origins.initialize(41, true) != 0) {
            return GTWCFG_S_NO_MEMORY;
        }
        uint32_t st = loadEntries(entries, &origins);
        if (st != 0) {
            return st;
        }
        if (m_qualifier.getLen() == 0) {
            std::fprintf(out, "\n[%s]\n", m_stanza.getData());
        } else {
            std::fprintf(out, "\n[%s:%s]\n", m_stanza.getData(), m_qualifier.getData());
        }
        for (auto it = entries.begin(); !it.atEnd(); ++it) {
            const char* key = it.key()->getData();
            std::fprintf(out, "%-25s = %-25s", key,
                         gtwcfg_printable_value(key, it.value()->getData()));
            bool* fromHost = origins.findValue(*it.key());
            if (m_qualifier.getLen() > 0 && fromHost != nullptr && !*fromHost) {
                std::fprintf(out, " # inherited from [%s]\n", m_stanza.getData());
            } else {
                std::fprintf(out, "\n");
            }
        }
        return 0;
    }

  private:
    // Value text of the stanza file in the instance's form; strict reports a failed
    // conversion (the rule-list load), otherwise the bytes are kept as read.
    static bool makeValue(T& out, const char* lcp, bool strict) {
        if constexpr (std::is_same_v<T, GTWString>) {
            GTWLCPStringRef ref(lcp, -1, true);
            if (out.assignConvertedCPToUTF8(ref)) {
                return true;
            }
            return !strict && out.assign(lcp);
        } else {
            (void)strict;
            return out.assign(lcp);
        }
    }

    // Calls fn(key, value or "") for each entry of the stanza, then checks the file's status.
    template <class Fn>
    uint32_t walk(const char* stanza, Fn fn, bool* exists = nullptr) {
        return walkStanza(
            stanza, [&](const char* key, const char* value) { return fn(key, value ? value : ""); },
            exists);
    }

    uint32_t addEntry(GTWHashTable<GTWString, T>& entries, GTWHashTable<GTWString, bool>* origins,
                      const char* key, const char* value, bool fromHost,
                      std::set<std::string>* hostKeys, bool recordHostKey) {
        GTWString probe(key);
        T* held = entries.findValue(probe);
        if (held == nullptr) {
            auto* k = new GTWString(key);
            auto* v = new T;
            if (k == nullptr || v == nullptr || !makeValue(*v, value, false) ||
                entries.insert(k, v) != 0) {
                delete k;
                delete v;
                return GTWCFG_S_NO_MEMORY;
            }
            if (origins != nullptr) {
                auto* ok = new GTWString(key);
                bool* flag = static_cast<bool*>(::operator new(sizeof(bool), std::nothrow));
                if (ok == nullptr || flag == nullptr) {
                    delete ok;
                    ::operator delete(flag);
                    return GTWCFG_S_NO_MEMORY;
                }
                *flag = fromHost;
                if (origins->insert(ok, flag) != 0) {
                    delete ok;
                    ::operator delete(flag);
                    return GTWCFG_S_NO_MEMORY;
                }
            }
            if (recordHostKey) {
                hostKeys->insert(key);
            }
            return 0;
        }
        if (!fromHost && m_qualifier.getLen() > 0 && hostKeys->count(key) != 0) {
            return 0;  // the virtual host gave this key: the general stanza's values stay out
        }
        T more;
        if (!makeValue(more, value, false) || !held->append(", ", 2) || !held->append(more)) {
            return GTWCFG_S_NO_MEMORY;
        }
        return 0;
    }

    // Whether m_validEntries (words separated by commas) holds the key.
    bool accepted(const char* key) const {
        const char* list = m_validEntries.getData();
        int32_t n = m_validEntries.getLen();
        size_t klen = std::strlen(key);
        bool blank = true;
        for (int32_t i = 0; i < n; ++i) {
            blank = blank && list[i] == ' ';
        }
        int32_t pos = 0;
        while (!blank) {
            while (pos < n && list[pos] == ' ') {
                ++pos;
            }
            int32_t end = pos;
            while (end < n && list[end] != ',') {
                ++end;
            }
            if (static_cast<size_t>(end - pos) == klen && std::memcmp(list + pos, key, klen) == 0) {
                return true;
            }
            if (end >= n) {
                break;
            }
            pos = end + 1;
        }
        return false;
    }
};
