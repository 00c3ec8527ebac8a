// Stand-in for the local junction of "Local and mutual junctions" (which deletes this file):
// the kind of type 3 with its definition (document root, flags, virtual host name), so that the
// junction tables service has its default root "/" on [content] doc-root and writes it as
// Lw==.xml, serving GET and HEAD from its document root: regular files (small ones from a
// table of kept open files shared by the worker threads), a directory's [content]
// directory-index file after the redirect that adds a missing "/"; 0x38cf0428 (404) otherwise.
// Its protected object is the request's path.
#pragma once

#include <string>

#include "reverseproxy/daemon/junctions/framework/junction.h"

class LocalJunction : public Junction {
  public:
    explicit LocalJunction(const char* point) : Junction(point) { m_configured = 1; }
    uint32_t getJunctionType() const override { return JCT_TYPE_LOCAL; }
    uint32_t configure(const JunctionDefinition& definition) override;
    bool needsContentFilter() const override { return false; }
    bool isCaseSensitive() const override { return true; }
    const char* getVirtualHostName(int) const override { return m_virtualHostName.c_str(); }
    int64_t setServerOperationalMode(const ks_uuid_t&, uint32_t) override { return 0; }
    uint32_t getProtocols() const override {
        return (m_flags & JCT_LOCAL_TCP) != 0 ? JCT_PROTO_HTTP : JCT_PROTO_HTTPS;
    }
    uint32_t doGetProtectedObject(void*, HTTPRequest*, std::string* name,
                                  std::string* permissions) override;
    uint32_t doHandleRequest(h_s_t*, void*, void*, HTTPRequest*, HTTPResponse*) override;
    uint32_t fillDefinition(JunctionDefinition* definition) override;

    // The default root: "/" on the directory.
    static LocalJunction* makeDefaultRoot(const char* documentRoot);
    const std::string& getDocumentRoot() const { return m_documentRoot; }

  private:
    // The request's path below the junction point ("/" at least).
    std::string pathWithin(HTTPRequest* request) const;

    std::string m_documentRoot;
    std::string m_virtualHostName;
};

// Answers with the regular file at root + path (resolved beneath root), as a local junction
// does; false when there is none.
bool local_answer_file(const char* root, const std::string& path, HTTPResponse* response);

class LocalJunctionFactory : public JunctionFactory {
  public:
    bool handlesType(uint32_t type) const override { return type == JCT_TYPE_LOCAL; }
    Junction* create(const char* point, uint32_t) override { return new LocalJunction(point); }
};
