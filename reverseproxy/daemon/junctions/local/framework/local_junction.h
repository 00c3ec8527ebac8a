// Local junctions (type 3): files, directory listings and CGI programs under a document root,
// with PUT and DELETE of files. File and object names are case-sensitive, as the file system
// is. Every path is taken from the decoded request path and resolved beneath the root: a path
// holding NUL, "\" or a ".." segment is refused, and nothing outside the root is reached.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/utils/filesystem/ksw_file.h"

class HTTPHeaderSet;
class HTTPMessage;

// Statuses of local junctions.
enum : uint32_t {
    LOCAL_S_FORBIDDEN = 0x38ad50b2,      // NTXKQ0178E Operation forbidden by the operating system
    LOCAL_S_NOT_FOUND = 0x38cf0428,      // 404
    LOCAL_S_NOT_ALLOWED = 0x38cf0429,    // 405
    LOCAL_S_BAD_REQUEST = 0x38cf0424,    // 400
    LOCAL_S_NOT_IMPLEMENTED = 0x38cf0430,  // 501
    LOCAL_S_BAD_OBJECT_NAME = 0x38cf0459,  // NTXWA1113E (a verbose trace)
    LOCAL_S_BAD_LENGTH = 0x38cf045d,     // NTXWA1117E (logged)
    LOCAL_S_NO_MEMORY = 0x38cf0096,      // NTXWA0150E Cannot allocate memory
    LOCAL_S_INVALID_PARAMETERS = 0x38cf04c0,  // NTXWA1216E Invalid parameters for junction
    LOCAL_S_NOT_DIRECTORY = 0x38cf04b4,  // NTXWA1204E Requested object is not a directory
};

// Access kinds of a request on a local junction.
enum : uint32_t {
    LOCAL_ACCESS_READ = 1,
    LOCAL_ACCESS_WRITE = 2,
    LOCAL_ACCESS_EXECUTE = 4,
    LOCAL_ACCESS_LIST = 8,
    LOCAL_ACCESS_DELETE = 16,
};

// A path of the file system with its examination, and whether its extension is a CGI type.
class FileContext final : public KSWFile {
  public:
    explicit FileContext(const char* path);
    FileContext(const FileContext& parent, const char* name);
    explicit FileContext(const KSWFile& other);
    // The path with the status of it the caller found (not examined again).
    FileContext(const char* path, const struct stat& known);
    FileContext(const FileContext&) = default;
    FileContext& operator=(const FileContext&) = default;
    FileContext(FileContext&&) = default;
    FileContext& operator=(FileContext&&) = default;

    void statSelf() override;
    bool isCGI() const { return m_isCGI; }
    // The status of the last examination (of a link itself, not what it names).
    const struct stat& getStat() const { return m_stat; }
    const char* getExtension() const { return m_ext.getChars(); }
    // The program's argument vector (argv ends with a null); false for no CGI type.
    bool getCommand(std::vector<std::string>* argv) const;

  private:
    bool m_isCGI = false;
};

// What a request of a local junction names: the protected object, the file, the access kind,
// and whether a directory was named without its trailing "/". `relative` is the path below
// the document root (beginning with "/"), `st` the file's status as found beneath the root
// (`found` false when nothing is there). A resource made on the plain road (a regular file to
// read, or nothing of that name) has no `file` until LocalJunction::fileOf examines it: the
// plain road needs only its base name and status.
class LocalResource : public ResourceInfo {
  public:
    LocalResource(std::string objectPath, FileContext file, uint32_t accessType, bool slashAdded)
        : path(std::move(objectPath)),
          file(std::move(file)),
          accessType(accessType),
          slashAdded(slashAdded) {
        setRedirect(slashAdded);
    }
    // A resource of the plain road: read access, no FileContext yet.
    LocalResource(std::string objectPath, std::string relativePath, const struct stat& status,
                  bool isFound)
        : path(std::move(objectPath)),
          accessType(LOCAL_ACCESS_READ),
          slashAdded(false),
          relative(std::move(relativePath)),
          st(status),
          found(isFound) {}

    // The last component of `relative`.
    const char* baseName() const;
    // Becomes what the plain road's constructor makes of the texts (its texts' room kept):
    // relative is mapped with a '/' put in front when it has none.
    void reuse(const char* objectPath, const char* mapped, const struct stat& status, bool isFound);

    std::string path;
    std::optional<FileContext> file;
    uint32_t accessType;
    bool slashAdded;
    std::string relative;
    struct stat st {};
    bool found = false;
    bool notCgi = false;  // known not to be a CGI program by its extension
    std::shared_ptr<void> kept;  // the kept file the plain road's look found (local_files.h)
};

class LocalJunction : public Junction {
  public:
    // A junction made by the factory, to be configured.
    explicit LocalJunction(const char* point) : Junction(point) {}
    // A configured junction on the point serving the directory (the default root).
    LocalJunction(const char* point, const char* documentRoot);

    uint32_t getJunctionType() const override { return JCT_TYPE_LOCAL; }
    uint32_t configure(const JunctionDefinition& definition) override;
    void stop() override {}
    bool needsContentFilter() const override { return false; }
    bool isCaseSensitive() const override { return true; }
    const char* getVirtualHostName(int) const override { return m_virtualHostName.c_str(); }
    int64_t setServerOperationalMode(const ks_uuid_t&, uint32_t) override { return 0; }
    uint32_t getProtocols() const override {
        return (m_flags & JCT_LOCAL_TCP) != 0 ? JCT_PROTO_HTTP : JCT_PROTO_HTTPS;
    }
    uint32_t doGetResourceInfo(HTTPRequest* request, void** info) override;
    // Keeps one resource a thread for the next request of the plain road.
    void releaseResourceInfo(void* info) override;
    uint32_t doGetProtectedObject(void* info, HTTPRequest* request, std::string* name,
                                  std::string* permissions) override;
    uint32_t doHandleRequest(h_s_t* context, void* info, void* connection, HTTPRequest* request,
                             HTTPResponse* response) override;
    uint32_t doCanonicalizePath(const char* path, std::string* out) override;
    uint32_t doListObjects(const char* path, std::vector<std::string>* list) override;
    uint32_t fillDefinition(JunctionDefinition* definition) override;

    virtual uint32_t serveGet(h_s_t* context, LocalResource* info, HTTPRequest* request,
                              HTTPResponse* response);
    virtual uint32_t serveHead(h_s_t* context, LocalResource* info, HTTPRequest* request,
                               HTTPResponse* response);
    virtual uint32_t servePost(h_s_t* context, LocalResource* info, HTTPRequest* request,
                               HTTPResponse* response);
    virtual uint32_t servePut(h_s_t* context, LocalResource* info, HTTPRequest* request,
                              HTTPResponse* response);
    virtual uint32_t serveDelete(h_s_t* context, LocalResource* info, HTTPRequest* request,
                                 HTTPResponse* response);
    virtual uint32_t doTraceMethod(LocalResource* info, HTTPRequest* request,
                                   HTTPResponse* response);
    virtual uint32_t serveOptions(LocalResource* info, HTTPRequest* request,
                                  HTTPResponse* response);

    // The default root: "/" on the directory.
    static LocalJunction* makeDefaultRoot(const char* documentRoot);
    const std::string& getDocumentRoot() const { return m_documentRoot; }
    // The document root's path of a path below it ("/" adds nothing).
    std::string filePath(const std::string& relative) const;
    // The resource's file, examined on first use when the plain road left it out.
    FileContext& fileOf(LocalResource* info) const;
    // The session cookie jar's patterns of the junction (managed-cookies-list,
    // reset-cookies-list), loaded by configure.
    const VXCookieJarPatterns& getCookiePatterns() const { return m_cookiePatterns; }

  private:
    uint32_t serveFile(bool withBody, h_s_t* context, LocalResource* info, HTTPRequest* request,
                       HTTPResponse* response);
    // The session's stored cookies for this junction onto the client request.
    void prepareJarRequest(h_s_t* context, VXCookieJar* jar, HTTPRequest* request) const;
    // The junction transaction of the request's ARM web transaction, for the file.
    void startArmRequest(h_s_t* context, LocalResource* info, HTTPRequest* request) const;

    std::string m_documentRoot;
    std::string m_virtualHostName;
    VXCookieJarPatterns m_cookiePatterns;
};

class LocalJunctionFactory : public JunctionFactory {
  public:
    bool handlesType(uint32_t type) const override { return type == JCT_TYPE_LOCAL; }
    Junction* create(const char* point, uint32_t) override { return new LocalJunction(point); }
};

// The path below the document root that a decoded request path names: false for a path
// holding NUL, "\" or a ".." segment (it could leave the root). A path ends up beginning with
// "/".
bool local_safe_path(const std::string& path, std::string* out);
// The same test on a path without building the relative form.
bool local_path_is_safe(std::string_view path);

// For its lifetime, a chunked request's body reads without its chunk framing (the body stream
// decodes it when it does not already); nothing changes for other requests.
class LocalBodyDecoding {
  public:
    explicit LocalBodyDecoding(HTTPRequest* request);
    ~LocalBodyDecoding();
    LocalBodyDecoding(const LocalBodyDecoding&) = delete;
    LocalBodyDecoding& operator=(const LocalBodyDecoding&) = delete;

  private:
    HTTPRequest* m_request = nullptr;  // null: nothing to switch back
};

// The methods of [server] http-method-disabled-local, read at start-up (and by tests).
void local_junction_init();
