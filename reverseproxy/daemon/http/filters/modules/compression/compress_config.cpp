/*
 * Turns the two configuration stanzas into one process-wide set of tables and answers lookups
 * against it. A load builds a complete new set and swaps it in only when every entry has parsed,
 * so a refused entry leaves the previous set in force. The start-up entry point wraps that load
 * and turns a refusal into log lines and an exit. Lookups read the shared pointer without a lock,
 * so a load must not run beside them. Before the first load every user agent is allowed and
 * nothing is compressed.
 */
#include "reverseproxy/daemon/http/filters/modules/compression/compress_config.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reverseproxy/utils/datastructures/hash_table.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr unsigned long kMimeTypeError = 0x38b9a1c5;

struct user_agent_rule {
    std::string pattern;
    bool allowed;
};

struct compress_tables {
    std::vector<user_agent_rule> agents;
    std::vector<compress_mime_entry*> entries;  // owned; the table points into them
    mimetable* mime = nullptr;
    bool any = false;  // some entry compresses (min_size not -1)

    ~compress_tables() {
        // The table goes before the entries it points to. Those are freed once each from the
        // vector below.
        if (mime != nullptr) {
            mimetable_delete(mime, nullptr);
        }
        for (compress_mime_entry* e : entries) {
            delete e;
        }
    }
};

compress_tables* g_tables = nullptr;

// A whole decimal number with an optional leading '-', into 32 bits.
bool parse_int(const char* text, size_t length, int64_t* value) {
    size_t i = 0;
    bool negative = false;
    if (i < length && text[i] == '-') {
        negative = true;
        ++i;
    }
    // Refuses an empty text and a lone "-".
    if (i == length) {
        return false;
    }
    int64_t v = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
        // Checked after each digit, so v cannot overflow 64 bits however long the text is. The
        // limit applies before the sign, so -2147483648 is refused too.
        if (v > INT32_MAX) {
            return false;
        }
    }
    *value = negative ? -v : v;
    return true;
}

// The reason a [compress-mime-types] value is refused, or null with the entry filled.
const char* parse_mime_value(const char* value, compress_mime_entry* entry) {
    const char* colon = std::strchr(value, ':');
    // For "1000:6" the size is the first 4 characters and the level is "6"; ":6" has size length 0
    // and is refused.
    size_t size_length = colon != nullptr ? static_cast<size_t>(colon - value) : std::strlen(value);
    if (size_length == 0) {
        return "No minimum size specified";
    }
    int64_t size = 0;
    if (!parse_int(value, size_length, &size)) {
        return "Invalid minimum size";
    }
    if (size < -1) {
        return "Minimum size out of range";
    }
    int64_t level = 1;
    // Both "1000" and "1000:" keep level 1.
    if (colon != nullptr && colon[1] != '\0') {
        if (!parse_int(colon + 1, std::strlen(colon + 1), &level)) {
            return "Invalid compression level";
        }
        if (level < 0 || level > 9) {
            return "Compression level out of range";
        }
        // Level 0 is accepted but stored as 1, so "-1:0" gives min_size -1 and level 1.
        if (level == 0) {
            level = 1;
        }
    }
    entry->min_size = static_cast<int32_t>(size);
    entry->level = static_cast<int32_t>(level);
    return nullptr;
}

}  // namespace

bool compresscheck_load(config_stanza_entries* user_agents, config_stanza_entries* mime_types,
                        std::string* reason, std::string* entry) {
    auto* tables = new compress_tables;
    if (user_agents != nullptr) {
        for (uint32_t i = 0; i < user_agents->count; ++i) {
            const config_stanza_entry& e = user_agents->entries[i];
            // Keeps the stanza's order, which matters because the first matching pattern decides.
            tables->agents.push_back({e.name, config_item_parse_bool(e.value)});
        }
    }
    uint32_t count = mime_types != nullptr ? mime_types->count : 0;
    tables->mime = mimetable_new(count > 0 ? count : 1);
    for (uint32_t i = 0; i < count; ++i) {
        const config_stanza_entry& e = mime_types->entries[i];
        compress_mime_entry parsed{};
        const char* why = parse_mime_value(e.value, &parsed);
        if (why == nullptr) {
            auto* kept = new compress_mime_entry(parsed);
            // Recorded as owned before the put, so the entry is still freed if the table refuses
            // its pattern.
            tables->entries.push_back(kept);
            tables->any = tables->any || kept->min_size != -1;
            unsigned long st = 0;
            // "*" alone (the embedded default's entry) is the default of every type.
            const char* pattern = std::strcmp(e.name, "*") == 0 ? "*/*" : e.name;
            mimetable_put(tables->mime, pattern, kept, &st);
            if (st != 0) {
                why = "Invalid mime-type";
            }
        }
        if (why != nullptr) {
            *reason = why;
            *entry = std::string("[compress-mime-types] ") + e.name + " = " + e.value;
            // Frees only the unfinished set; g_tables has not been touched yet.
            delete tables;
            return false;
        }
    }
    // Frees the old entries as well, which is why lookups hand out copies rather than pointers.
    delete g_tables;
    g_tables = tables;
    return true;
}

void compresscheck_init(const char* path, config_stanza_entries* user_agents,
                        config_stanza_entries* mime_types) {
    std::string reason;
    std::string entry;
    if (!compresscheck_load(user_agents, mime_types, &reason, &entry)) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, COMPRESS_S_CONFIG_ERROR, "%s",
                entry.c_str());
        // Finds the refused entry by rebuilding its text, so the format must stay identical to the
        // one in compresscheck_load. mime_types is not null here, as only its entries can make a
        // load fail.
        for (uint32_t i = 0; i < mime_types->count; ++i) {
            const config_stanza_entry& e = mime_types->entries[i];
            if (entry == std::string("[compress-mime-types] ") + e.name + " = " + e.value) {
                config_log_item_place(path, "compress-mime-types", e.name, e.value,
                                      VRW_SVC_ERROR);
                break;
            }
        }
        std::exit(1);
    }
}

bool compress_user_agent_allowed(const char*, const char* userAgent) {
    if (g_tables == nullptr) {
        return true;
    }
    // A missing user agent is matched as empty text, so a "*" rule still applies to it.
    const char* agent = userAgent != nullptr ? userAgent : "";
    for (const user_agent_rule& rule : g_tables->agents) {
        if (wildmat(agent, rule.pattern.c_str()) != 0) {
            return rule.allowed;
        }
    }
    return true;
}

bool compress_anything() { return g_tables != nullptr && g_tables->any; }

bool compress_mime_entry_for(const char* type, compress_mime_entry* entry) {
    if (g_tables == nullptr || type == nullptr) {
        return false;
    }
    unsigned long st = 0;
    auto* found = static_cast<compress_mime_entry*>(mimetable_get(g_tables->mime, type, &st));
    // A type without '/' is no error here: it is just not compressed.
    if (st == kMimeTypeError || found == nullptr || found->min_size == -1) {
        // An entry of -1 ends the search: with "text/plain = -1" and "* = 1000", text/plain stays
        // uncompressed instead of falling back to the default.
        return false;
    }
    *entry = *found;
    return true;
}
