// GTWVirtualHostList: the virtual hosts declared by "virtual-host" and
// "unprotected-virtual-host" of [ksweb-plugins], in declaration order, each configured and
// initialised; two hosts with one id that share a protocol are refused. The list owns its
// hosts. initialize and finalize give the first failure of any host: a start-up that went on
// without a failed protected host would pass its site through unprotected, so the caller
// must treat a non-zero status as fatal. GTWVirtualHostKey finds the host of a request by
// site id and protocol. Filled once on the start-up thread, then only read.
#pragma once

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"
#include "webplugin/proxy/vhost/virtual_host.h"

class GTWRequest;

class GTWVirtualHostKey {
  public:
    explicit GTWVirtualHostKey(GTWAllocator* allocator = nullptr) : m_id(allocator) {}
    virtual ~GTWVirtualHostKey() = default;

    int set(const GTWStringRef& id, bool https);
    int setFromRequest(GTWRequest& request);
    // 0 when the host serves the key's id and protocol, 1 otherwise.
    int compare(const GTWVirtualHost& host) const { return host.match(GTWStringRef(m_id), m_https) ? 0 : 1; }
    const GTWString& id() const { return m_id; }
    bool https() const { return m_https; }

  private:
    GTWString m_id;
    bool m_https = false;
};

class GTWVirtualHostList : public GTWSearchableList<GTWVirtualHost, GTWVirtualHostKey> {
  public:
    explicit GTWVirtualHostList(GTWAllocator* allocator = nullptr)
        : GTWSearchableList<GTWVirtualHost, GTWVirtualHostKey>(true, allocator) {}
    ~GTWVirtualHostList() override = default;

    int initialize(GTWConfigMgr& configMgr);
    int finalize();
    int findByName(const GTWStringRef& name, GTWVirtualHost** host);
    bool popEnabled();
};
