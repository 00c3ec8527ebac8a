// Credential refresh: ordered rules (wildcard pattern of attribute names, disposition) decide
// attribute by attribute whether a freshly built credential keeps its own value (refresh) or
// takes the old credential's (preserve). The same engine restores the attributes a failover
// cookie carries. Configurations and engines are opaque handles the caller deletes; an
// initialised engine is only read, so any number of threads may use it at once.
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"
#include "webruntime/cdsso/cdsso.h"

enum : uint32_t { KSWCR_REFRESH = 1, KSWCR_PRESERVE = 2 };

class KSWCRRule : public ZObject {
  public:
    KSWCRRule(const char* pattern, uint32_t disposition)
        : m_pattern(pattern), m_disposition(disposition) {}
    ~KSWCRRule() override = default;
    uint32_t hash() const override { return m_pattern.hash(); }
    int compare(const ZObject& other) const override;
    ZObject* clone() const override { return new KSWCRRule(m_pattern.c_str(), m_disposition); }
    const ZUTF8String& pattern() const { return m_pattern; }
    uint32_t disposition() const { return m_disposition; }

  private:
    ZUTF8String m_pattern;
    uint32_t m_disposition;
};

typedef struct kswcr_config_s* kswcr_config;
typedef struct kswcr_engine_s* kswcr_engine;

extern "C" {

KSWCRRule* kswcr_rule_new(const char* pattern, uint32_t disposition);
void kswcr_rule_delete(KSWCRRule** rule);
const char* kswcr_rule_get_pat(const KSWCRRule* rule);
uint32_t kswcr_rule_get_disp(const KSWCRRule* rule);

kswcr_config kswcr_config_new(uint32_t default_disposition);
// Appends a rule whose pattern is the given one lower-cased.
void kswcr_config_add_rule(kswcr_config config, const char* pattern, uint32_t disposition);
// "preserve" or "refresh" (any case); anything else sets 0x38CF07F5 and adds nothing.
void kswcr_config_add_rule_string(kswcr_config config, const char* pattern,
                                  const char* disposition, uint32_t* status);
void kswcr_config_check_rules(kswcr_config config, uint32_t* status);
uint32_t kswcr_config_evaluate_attr(kswcr_config config, const char* name);
void kswcr_config_delete(kswcr_config* config);

kswcr_engine kswcr_engine_new(void);
void kswcr_engine_init(kswcr_engine engine, kswcr_config config);
// The engine's disposition for an attribute name (refresh when no rule matches).
uint32_t kswcr_engine_evaluate_attr(kswcr_engine engine, const char* name);
void kswcr_engine_refresh_cred(kswcr_engine engine, azn_creds_h_t old_creds,
                               azn_creds_h_t* new_creds, uint32_t* status);
void kswcr_engine_refresh_failover_cred(kswcr_engine engine, azn_creds_h_t creds,
                                        const cdsso_attrlist_t* cookie_attrs,
                                        azn_creds_h_t* new_creds, uint32_t* status);
void kswcr_engine_delete(kswcr_engine* engine);
}
