// A virtual host's session set-up for the tests, the fuzz target and the benchmark: a key registry with the three built-in kinds,
// a module and its interface wired by the friend fixture, a lock pool and a clock whose time the
// test sets.
#pragma once

#include <cstdlib>
#include <string>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/threads/clock.h"
#include "webplugin/core/threads/lwlock.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/session/session.h"

class GTWModuleTestFixture {
  public:
    static void wire(GTWModule& module, GTWModuleIF& moduleIF, GTWSessionDataKeyManager* keyMgr,
                     GTWLWLockMgr* locks, GTWTime* clock, VRAuditSink sink) {
        module.m_keyMgr = keyMgr;
        module.m_lockMgr = locks;
        module.m_clock = clock;
        module.m_successAuditSink = sink;
        moduleIF.m_module = &module;
        moduleIF.m_clock = clock;
        moduleIF.m_lockMgr = locks;
    }
    // The URI registry the module manager gives a module (registerURI writes to it).
    static void setURIRegistry(GTWModule& module,
                               GTWHashTable<GTWString, GTWModuleURIData>* uris) {
        module.m_uriRegistry = uris;
    }
    // The set of authorization services the module manager gathers (registerAznSvc).
    static void setAznSvcSet(GTWModule& module, GTWSet<GTWAznSvc>* services) {
        module.m_aznSvcSet = services;
    }
    // The kind interfaces the module manager records on the module (getInterfaces).
    static void setInterfaces(GTWModule& module, const GTWModuleIFSet& interfaces) {
        module.m_interfaces = interfaces;
    }
    // The configuration a module and its interface are given by the module manager.
    static void configure(GTWModule& module, GTWModuleIF& moduleIF, GTWConfigMgr* configMgr,
                          const char* vhostName, const char* moduleName,
                          const GTWVirtualHostConfig* vhostConfig, GTWAllocator* sessionAllocator) {
        module.m_configMgr = configMgr;
        module.m_vhostName.assign(vhostName);
        module.m_name.assign(moduleName);
        module.m_vhostConfig = vhostConfig;
        module.m_sessionAllocator = sessionAllocator;
        moduleIF.m_configMgr = configMgr;
        moduleIF.m_vhostName.assign(vhostName);
        moduleIF.m_moduleName.assign(moduleName);
    }
};

// An interface that counts the session events it is told.
class CountingModuleIF : public GTWModuleIF {
  public:
    int shutdown() override { return 0; }
    int handleEvent(int event, GTWSession* session, GTWProxyTransaction*) override {
        if (event >= 0 && event < 4)
            ++events[event];
        if (event == 1)
            filedAtEnd = GTWSession::tableEntries() > filedBaseline;
        (void)session;
        return 0;
    }
    uint32_t filedBaseline = 0;
    bool filedAtEnd = false;
    int events[4] = {0, 0, 0, 0};  // by GTWSession::events_t
};

struct SessionHost {
    GTWSessionDataKeyManager keys;
    GTWSessionCredData::Creator credCreator{nullptr};
    GTWSessionAuthData::Creator authCreator{nullptr};
    GTWSessionTransData::Creator transCreator{nullptr};
    GTWLWLockMgr locks;
    GTWTime clock{59};
    GTWModule module;
    CountingModuleIF moduleIF;

    explicit SessionHost(int64_t now = 1'000'000, VRAuditSink sink = nullptr, int32_t locks = 50) {
        clock.setTestTime(now);
        GTW_ASSERT(keys.initialize(nullptr) == 0);
        GTW_ASSERT(keys.registerKey(GTWSessionCredData::kType, GTWSessionCredData::kInstance, 0,
                                   &credCreator) == 0);
        GTW_ASSERT(keys.registerKey(GTWSessionAuthData::kType, GTWSessionAuthData::kInstance, 1,
                                   &authCreator) == 0);
        GTW_ASSERT(keys.registerKey(GTWSessionTransData::kType, GTWSessionTransData::kInstance, 2,
                                   &transCreator) == 0);
        GTW_ASSERT(this->locks.initialize(locks) == 0);
        GTWModuleTestFixture::wire(module, moduleIF, &keys, &this->locks, &clock, sink);
    }
    GTWSession* make() { return new GTWSession(&locks, &clock, 0, &moduleIF, nullptr); }
    // A session holding only the unauthenticated credential (nullptr when it cannot be made).
    GTWSession* makeUnauthenticated() {
        azn_creds_h_t unauth = AZN_C_INVALID_HANDLE;
        GTWAuthnStatusMap statusMap;
        statusMap.initialize(false);
        if (gtw_authn_create_unauth_cred(&unauth, "none", "curl", "10.0.0.1", true, true,
                                         &statusMap) != 0)
            return nullptr;
        GTWSession* s = make();
        if (s->setCredential(unauth, true, true) != 0) {
            delete s;
            return nullptr;
        }
        return s;
    }
};
