// GTWSessionModule: the session kind of the module contract. A module library derives from it,
// creates its object in gtw_session_module_create and implements getSession, logoutSession and
// storeSession over the embedded session cache, whose settings ("max-entries", "timeout",
// "inactive-timeout") initializeCache reads from the module's stanza or from "sessions". The
// module manager's time-out thread expires the cached sessions through checkSessionTimeouts.
// The virtual operations continue those of GTWModuleIF in declaration order (slots 8 to 11):
// module libraries override them by position.
#pragma once

#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/session/session_cache.h"

class GTWSessionModuleHandle;

class GTWSessionModule : public GTWModuleIF {
  public:
    GTWSessionModule() = default;
    GTWSessionModule(const GTWSessionModule&) = delete;
    GTWSessionModule& operator=(const GTWSessionModule&) = delete;
    // Shuts the cache down when it was initialised.
    ~GTWSessionModule() override;

    // The module reads its configuration and calls initializeCache.
    int initialize() override = 0;
    // slot 8: finds the request's session in the cache and hands it to the reference.
    virtual int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) = 0;
    // slot 9: removes the request's session from the cache. GTW_S_SESSION_NOT_ENDED when the
    // session could not be ended where the module keeps it (the module has answered the
    // request): the logout is refused and the session stays.
    virtual int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) = 0;
    // slot 10: files the reference's session in the cache under a new key.
    virtual int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) = 0;
    // slot 11
    virtual int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                     int status) {
        (void)transaction;
        (void)sessionRef;
        return status;
    }

    // Expires the cache's sessions as of now; 0.
    int checkSessionTimeouts(int64_t now);

  protected:
    // Reads the three cache settings (the module's stanza for its virtual host, then
    // "sessions") and initialises the cache; one QLBIC0400E per missing setting and
    // 0x35F020D8 when any is missing.
    int initializeCache(uint32_t buckets, uint32_t growth);
    // Files the session in the cache under a new key holding its own copy of the text (the
    // cache owns key and session from then on): 0, 0x35F0200C when no key can be had, or the
    // key's or the cache's failure.
    int cacheUnder(const GTWStringRefT<char>& text, GTWSession* session);

    GTWSessionCache m_cache;

  private:
    friend class GTWSessionModuleHandle;
    int initializeBase(GTWModule* module) { return GTWModuleIF::initializeBase(module); }
    int shutdownBase();
};
