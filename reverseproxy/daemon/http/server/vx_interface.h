// Listening interfaces: VxInterface is one local address with its physical protocol, the
// work list that serves it and the port and protocol clients see; VxTcpInterface is the
// plain-TCP kind, which owns its VxTcpListener. VxInterfaceFactory (the process's primary
// factory) builds the interfaces of "[server]" and "[interfaces]" at start-up, owns them and
// the work lists they create or share, and drives their listening sockets through start-up
// and shut-down. Built and driven by the daemon's main thread; afterwards only read.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/http/server/vx_sock_info.h"

class VxListener;
class VxWorker;
struct ks_stats_record_t;
class NameValueList;
class NameValueListArrayList;

// 1 = http, 2 = https.
enum h_type_e_t : int32_t { h_type_http = 1, h_type_https = 2 };

class VxInterface : public ZObject {
  public:
    VxInterface(const char* name, const sockaddr* address, uint32_t length,
                uint16_t physicalPartnerPort, uint16_t webPartnerPort, uint16_t webPort,
                h_type_e_t webType, VxWorker* worker);
    // Deletes the listener when shutdown has not.
    ~VxInterface() override;
    VxInterface(const VxInterface&) = delete;
    VxInterface& operator=(const VxInterface&) = delete;

    virtual void asRootSetup();
    virtual void start();
    virtual void stop();
    virtual void shutdown();
    virtual int getPhysicalType() const = 0;
    // The line naming the entry of the instance file that defines the interface's port: [server]
    // http-port or https-port for the default interface, its entry of [interfaces] otherwise.
    void logEntryPlace(uint32_t attr) const;

    const char* getName() const { return m_name.c_str(); }
    int getAddrFamily() const { return m_sockInfo.getAddrFamily(); }
    const unsigned char* getAddrBin() const { return m_sockInfo.getAddrBin(); }
    const sockaddr* getAddrSock() const { return m_sockInfo.getAddrSock(); }
    uint32_t getAddrLen() const { return m_sockInfo.getAddrLen(); }
    uint32_t getAddr() const { return m_sockInfo.getAddr(); }
    const char* getAddrString() const { return m_sockInfo.getAddrString(); }
    uint16_t getPhysicalPort() const { return m_sockInfo.getPort(); }
    uint16_t getPhysicalPartnerPort() const { return m_physicalPartnerPort; }
    uint16_t getWebPort() const { return m_webPort; }
    uint16_t getWebPartnerPort() const { return m_webPartnerPort; }
    h_type_e_t getWebType() const { return m_webType; }
    uint16_t getDefaultWebPort() const { return m_webType == h_type_http ? 80 : 443; }
    VxWorker* getWorker() const { return m_worker; }
    VxListener* getListener() const { return m_listener; }

  protected:
    ZUTF8String m_name;
    VxSockInfo m_sockInfo;
    uint16_t m_physicalPartnerPort;
    VxWorker* m_worker;
    VxListener* m_listener = nullptr;
    uint16_t m_webPort;
    uint16_t m_webPartnerPort;
    h_type_e_t m_webType;
};

class VxTcpInterface : public VxInterface {
  public:
    VxTcpInterface(const char* name, const sockaddr* address, uint32_t length,
                   uint16_t physicalPartnerPort, uint16_t webPartnerPort, uint16_t webPort,
                   h_type_e_t webType, VxWorker* worker);
    int getPhysicalType() const override { return 1; }
};

// Maker of SSL interfaces, installed by the SSL room at start-up; it ends the process on a bad
// client-certificate mode. Without one an https-port is refused.
using vx_ssl_interface_maker_t = VxInterface* (*)(const char* name, const sockaddr* address,
                                                   uint32_t length, uint16_t physicalPartnerPort,
                                                   uint16_t webPartnerPort, uint16_t webPort,
                                                   h_type_e_t webType, VxWorker* worker,
                                                   const char* certLabel,
                                                   const char* acceptClientCerts);
extern vx_ssl_interface_maker_t vx_ssl_interface_maker;

class VxInterfaceFactory {
  public:
    VxInterfaceFactory();
    ~VxInterfaceFactory();
    VxInterfaceFactory(const VxInterfaceFactory&) = delete;
    VxInterfaceFactory& operator=(const VxInterfaceFactory&) = delete;

    static void setupPrimaryFactory();
    static VxInterfaceFactory* getPrimaryFactory();
    static void deletePrimaryFactory();

    // The "default" definition from the [server] values.
    void createInterface(const char* httpPort, int32_t http, const char* httpsPort, int32_t https,
                         const char* webHttpPort, const char* webHttpsPort,
                         const char* webHttpProtocol, const char* webHttpsProtocol,
                         const char* networkInterface, int32_t workerThreads,
                         const char* acceptClientCerts, const char* certLabel);
    // The interfaces of one definition list.
    void createInterface(NameValueList* definition);
    void createInterfaces(const NameValueListArrayList* definitions);

    void asRootSetup();
    // A restart's take-over: whether a port was left for the daemon being replaced to let go
    // of, and its bind once that daemon has ended.
    bool hasDeferred() const;
    void bindDeferred();
    // The inodes of the listening sockets (what a successor is told this daemon holds).
    std::set<uint64_t> listeningInodes() const;
    void start();
    void stop();
    void shutdown();

    VxWorker* getAndParseWorker(NameValueList* definition, const char* key);
    size_t getNumWorkLists() const { return m_workLists.size(); }
    VxWorker* getDefaultWorker() const;
    // The threads statistics of every pool, in list order: two report lines each at
    // lines[*index] ("'<pool>' active" and "'<pool>' total", formats handed back through
    // freeStatsString), *index advanced by 2, and the pool's active-thread audit record.
    void addWorkListStats(ks_stats_record_t* lines, uint32_t* index) const;
    static void freeStatsString(void* text);
    static void getDefaultInterfaces(const VxInterfaceFactory* factory, VxInterface** http,
                                     VxInterface** https);

    size_t getNumInterfaces() const { return m_interfaces.size(); }
    VxInterface* getInterface(size_t index) const { return m_interfaces[index].get(); }
    VxWorker* getWorkList(size_t index) const { return m_workLists[index].get(); }

  private:
    std::vector<std::unique_ptr<VxWorker>> m_workLists;
    std::vector<std::unique_ptr<VxInterface>> m_interfaces;
};

// Definition helpers on a name/value list; each consumes its key. A bad value ends the process
// after its message.
uint16_t getAndParsePort(NameValueList* definition, const char* key, ZUTF8String* text);
int getAndParseProtocol(NameValueList* definition, const char* key);
