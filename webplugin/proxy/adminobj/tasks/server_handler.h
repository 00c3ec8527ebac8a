// The authorization server's own object-space handler: below the branch of each protected
// virtual host it reports the web server's documents, found by a contents query for the
// branch's web-server type.
//
// Configuration, per protected host ([<type>:<branch>] is the type's stanza qualified by the
// host's branch):
//   [<host>] or [ksweb-plugins] web-server   the web-server type (the host's wins)
//   [<type>:<branch>] or [<type>] query-contents   the contents program (absolute path)
//   [<type>:<branch>] query-log-file   handed to the program (relative: below the log directory)
//   [<type>:<branch>] doc-root   the document root (required for qdm, iplanet and apache)
//   [<type>] query-timeout   seconds a contents program may run (60)
// Without a contents program the document root is listed by the handler itself. A program
// gets an argument vector, never a shell: for iis  [-log <file>] -path /<path> -vhost <id>
// [-d], for any other type  <doc-root>/<path> <id> [<log file>] [-d]; -d asks for the object
// itself rather than what it holds. It prints one object line per object (site-list form).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webplugin/proxy/adminobj/objectspace_mgr.h"

class GTWVirtualHostList;
class GTWConfigMgr;

class GTWBaseObjectspaceTaskHandler : public GTWObjectspaceTaskHandler {
  public:
    static constexpr uint32_t kInitFailed = 0x35F02464;
    static constexpr uint32_t kHostConfig = 0x35F02465;
    static constexpr uint32_t kBranchConfig = 0x35F02466;
    static constexpr uint32_t kNoWebServer = 0x35F02467;
    static constexpr uint32_t kNoDocRoot = 0x35F02468;
    static constexpr uint32_t kQueryError = 0x35F02541;
    static constexpr uint32_t kQueryFailed = 0x35F02542;
    static constexpr uint32_t kQueryExit = 0x35F02543;
    static constexpr uint32_t kBadName = 0x35F02546;

    struct VHostData {
        std::string branch, id, name, queryLogFile, docRoot, queryContents, webServerType;
        bool caseSensitive = false;
        bool windowsFileSystem = false;
        int timeoutSeconds = 60;
    };

    explicit GTWBaseObjectspaceTaskHandler(const GTWStringRef& name);

    int init() override;
    int showObject(azn_creds_h_t creds, const GTWStringRef& name,
                   GTWObjectspaceEntry& entry) override;
    int listObjects(azn_creds_h_t creds, const GTWStringRef& container,
                    GTWObjectspaceEntries& entries) override;

    const std::vector<VHostData>& records() const { return m_vhostData; }
    // The record whose branch is the longest one that the name lies on (is, lies below or is
    // an ancestor of); 0x35F02002 when none.
    uint32_t findVHostData(const std::string& name, const VHostData** out) const;

  private:
    uint32_t readConfig(VHostData* record);
    uint32_t queryContents(azn_creds_h_t creds, const GTWStringRef& name, bool children,
                           std::vector<GTWObjectspaceEntry*>* out);

    GTWVirtualHostList* m_hostList = nullptr;
    GTWConfigMgr* m_configMgr = nullptr;
    std::vector<VHostData> m_vhostData;
};
