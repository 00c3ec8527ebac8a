// A junction kind for tests and benchmarks only: it keeps the definition it was configured with
// and gives it back, serves nothing, and can be told to take its time when it stops (as a
// remote junction does while its servers' health threads end). Its factory handles the type
// codes it is given.
#pragma once

#include <atomic>
#include <memory>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "webruntime/webcore/xmalloc.h"

class TestJunction : public Junction {
  public:
    TestJunction(const char* point, uint32_t type)
        : Junction(point), m_type(type), m_stopDelayMs(stopDelayMs().load()) {}
    ~TestJunction() override { ++destroyed(); }

    uint32_t getJunctionType() const override { return m_type; }
    uint32_t configure(const JunctionDefinition& d) override {
        m_flags = d.flags();
        uint32_t status = Junction::configure(d);
        if (status != 0) {
            return status;
        }
        m_definition.copyFrom(d);
        if (isVirtualHost()) {
            const char* name = d.type == JCT_TYPE_LOCAL ? d.local.virtualHostName
                               : d.remote.serverCount > 0 ? d.remote.servers[0].virtualHostName
                                                          : nullptr;
            m_vhName = name != nullptr ? name : "";
            setVirtualHost(m_vhName.c_str());
        }
        return 0;
    }
    void stop() override {
        ++stopped();
        m_stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_stopDelayMs));
    }
    bool needsContentFilter() const override { return false; }
    bool isCaseSensitive() const override { return true; }
    const char* getVirtualHostName(int) const override { return m_vhName.c_str(); }
    int64_t setServerOperationalMode(const ks_uuid_t&, uint32_t) override { return 0; }
    uint32_t getProtocols() const override {
        switch (m_type) {
            case JCT_TYPE_SSL:
            case JCT_TYPE_SSLPROXY:
                return JCT_PROTO_HTTPS;
            case JCT_TYPE_MUTUAL:
                return JCT_PROTO_BOTH;
            case JCT_TYPE_LOCAL:
                return (m_flags & JCT_LOCAL_TCP) != 0 ? JCT_PROTO_HTTP : JCT_PROTO_HTTPS;
            default:
                return JCT_PROTO_HTTP;
        }
    }
    uint32_t doGetProtectedObject(void*, HTTPRequest*, std::string* name, std::string*) override {
        *name = getPoint();
        return 0;
    }
    uint32_t doHandleRequest(h_s_t*, void*, void*, HTTPRequest*, HTTPResponse*) override {
        return 0;
    }
    // Each server's prefixes under the junction's scheme (a mutual junction's under both).
    void doAddServerHostNames(std::vector<std::string>* list) override {
        if (!jct_is_remote_type(m_type)) {
            return;
        }
        const bool https = m_type == JCT_TYPE_SSL || m_type == JCT_TYPE_SSLPROXY;
        for (int32_t i = 0; i < m_definition.remote.serverCount; ++i) {
            const JunctionServerRecord& s = m_definition.remote.servers[i];
            if (m_type == JCT_TYPE_MUTUAL || !https) {
                jct_add_server_host_names("http", s.host, s.port, list);
            }
            if (m_type == JCT_TYPE_MUTUAL || https) {
                jct_add_server_host_names("https", s.host,
                                          m_type == JCT_TYPE_MUTUAL ? s.mutualHttpsPort : s.port,
                                          list);
            }
        }
    }
    uint32_t fillDefinition(JunctionDefinition* d) override {
        // The kind-specific part as configured; the common fields come from the junction.
        JunctionDefinition kind;
        kind.copyFrom(m_definition);
        std::swap(kind.remote, d->remote);
        std::swap(kind.local, d->local);
        if (d->type == JCT_TYPE_LOCAL) {
            d->local.flags = m_flags;
        } else {
            d->remote.flags = m_flags;
        }
        return 0;
    }

    // Whether this junction has been stopped (a holder must never see that).
    bool isStopped() const { return m_stopped.load(); }
    static std::atomic<int>& destroyed() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& stopped() {
        static std::atomic<int> n{0};
        return n;
    }
    // How long the stop of the junctions made from now on takes.
    static std::atomic<int>& stopDelayMs() {
        static std::atomic<int> ms{0};
        return ms;
    }

  private:
    uint32_t m_type;
    int m_stopDelayMs;
    std::atomic<bool> m_stopped{false};
    JunctionDefinition m_definition;
    std::string m_vhName;
};

class TestJunctionFactory : public JunctionFactory {
  public:
    explicit TestJunctionFactory(std::set<uint32_t> types) : m_types(std::move(types)) {}
    bool handlesType(uint32_t type) const override { return m_types.count(type) != 0; }
    Junction* create(const char* point, uint32_t type) override {
        return new TestJunction(point, type);
    }

  private:
    std::set<uint32_t> m_types;
};

// A configured junction outside any table.
inline std::unique_ptr<TestJunction> test_junction(const char* point, uint32_t type = JCT_TYPE_TCP,
                                                   uint32_t flags = 0,
                                                   const char* virtualHost = nullptr);

// A minimal definition of the type at the point, with one server for the remote types.
inline void test_definition(JunctionDefinition* d, const char* point, uint32_t type,
                            uint32_t flags = 0, const char* virtualHost = nullptr) {
    d->free();
    d->point = xstrdup(point);
    d->type = type;
    if (type == JCT_TYPE_LOCAL) {
        d->local.documentRoot = xstrdup("/srv/www");
        d->local.flags = flags;
        if (virtualHost != nullptr) {
            d->local.virtualHostName = xstrdup(virtualHost);
        }
    } else {
        d->remote.serverType = type;
        d->remote.flags = flags;
        JunctionServerRecord* s = d->addServer();
        s->type = type;
        s->host = xstrdup("backend1");
        s->port = 8080;
        s->operationalMode = 2;
        if (virtualHost != nullptr) {
            s->virtualHostName = xstrdup(virtualHost);
        }
    }
}

inline std::unique_ptr<TestJunction> test_junction(const char* point, uint32_t type, uint32_t flags,
                                                   const char* virtualHost) {
    JunctionDefinition d;
    test_definition(&d, point, type, flags, virtualHost);
    auto j = std::make_unique<TestJunction>(point, type);
    j->configure(d);
    return j;
}
