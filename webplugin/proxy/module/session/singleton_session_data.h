// GTWSingletonSessionData: a marker that a session was handled in a given way (for example
// stored by a module's session interface). Its creator owns the one instance and hands it to
// every session, so a marked session costs no allocation; sessions never delete it and it has
// no per-session state. Its only replication entry is the boolean "set" = true. N tells markers
// of different meaning apart as types.
#pragma once

#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"

// The name of the marker's one replication entry: "set".
extern const char* const gtw_singleton_session_data_name;

template <int N>
class GTWSingletonSessionData : public GTWSessionData {
  public:
    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& type, const GTWStringRef& instance)
            : GTWSessionDataCreator(type, instance), m_marker(this->type(), this->instance()) {}
        GTWSessionData* create() const override { return &m_marker; }
        GTWSingletonSessionData* marker() const { return &m_marker; }

      private:
        mutable GTWSingletonSessionData m_marker;
    };

    GTWSingletonSessionData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {
        markShared();
    }

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_NONE; }
    int getData(GTWSessionDataStrings& set) const override {
        return set.addBool(GTWStringRef(gtw_singleton_session_data_name), true);
    }
    int setData(const GTWSessionDataStrings&) override { return 0; }
    // The creator owns the instance.
    void deleteMe() override {}
    // Nothing ever changes in it: the shared object is written by no request.
    void changed() override {}
    bool hasChanged() const override { return false; }
    void commitChange() override {}
};
