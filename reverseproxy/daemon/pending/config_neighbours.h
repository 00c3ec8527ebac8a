// Stand-ins for the neighbours the configuration load calls that are not built yet: the ICAP
// server table, compression checks, local-redirect
// templates, the HTTP transformation engine (and its trace component), authentication challenge
// rules, the cookie jar's trace, the failover-cookie handle and the response pages' macro list
// ("Reverse-proxy content filtering and transformation"). Each accepts its input and reports
// success; the real subsystems replace them.
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/daemon/ras/httplog_format.h"

#include "webruntime/webcore/config_item.h"

uint32_t ICAPServerTable_load(const char* path);
void compresscheck_init(config_stanza_entries* user_agents, config_stanza_entries* mime_types);
void custom_redirect_init(const char* uri, uint32_t length, config_stanza_entries* macros);
uint32_t HTTPTransformationEngine_initialize(config_stanza_entries* table);
// Registers the trace component "ksweb.http.transformation" once.
void HTTPTransformationEngine_initTrace();
uint32_t VXAuthChallengeRules_validate(const char* rules);
uint32_t vrw_initialize_failover_handle2(const char* path, const void* config_interface,
                                         const char* stanza, int flags, int ip_support_level);

// The response-page macro list: the id of a macro name, or -1.
int MacroList_nameToId(const char* name);

// The values of one page's macros by id (1 USERNAME, 5 LOCATION, 14 STEPUP, 15 BASICAUTHN,
// 16 TOKENAUTHN, 17 AUTHNLEVEL, 18 CERTAUTHN, 20 EAIAUTHN, 25 EXPIRE_SECS, ... up to 28),
// made empty by the code that asks for a page. MacroList_init builds the templates' macro
// table at start (here: nothing to build, 0).
enum : uint32_t {
    MACRO_USERNAME = 1,
    MACRO_LOCATION = 5,
    MACRO_STEPUP = 14,
    MACRO_BASICAUTHN = 15,
    MACRO_TOKENAUTHN = 16,
    MACRO_AUTHNLEVEL = 17,
    MACRO_CERTAUTHN = 18,
    MACRO_EAIAUTHN = 20,
    MACRO_EXPIRE_SECS = 25,
    MACRO_COUNT = 29,
};
class MacroList {
  public:
    // A copy of text replaces the value; null empties the slot. Ids out of 1..28: nothing.
    void set(uint32_t id, const char* text);
    bool contains(uint32_t id) const;
    // The value, or null when unset.
    const char* get(uint32_t id) const;

  private:
    std::string m_values[MACRO_COUNT];
    bool m_set[MACRO_COUNT] = {};
};
unsigned long MacroList_init();
// The external-authentication trigger URLs of [eai-trigger-urls].
void setupEAITriggers(config_stanza_entries* triggers);
