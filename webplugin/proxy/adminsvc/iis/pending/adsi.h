// Stand-in for the ADSI helpers GTWADSI and GTWADObject of the web-server configuration
// subsystem, until "IIS configuration" brings them: a read-only metabase over the site file
// of the IIS configuration store (KS_IIS_SITE_FILE names it). "IIS://LocalHost/W3SVC" holds
// one IIsWebServer per site (named by its id, ServerComment = the site's name), each with a
// "Root" IIsWebVirtualDir and, below it, the site's virtual directories (IIsWebVirtualDir,
// Path = the physical directory) and web directories (IIsWebDirectory). Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t GTW_S_AD_NO_OBJECT = 0x35F02032u;

class GTWADSI {
  public:
    // Reads the site file; 0 or a failure status.
    static uint32_t initialize();
    static void shutdown();
};

class GTWADObject {
  public:
    // 0, or GTW_S_AD_NO_OBJECT when no object has that path.
    uint32_t open(const std::string& path);
    uint32_t getClass(std::string* out) const;
    uint32_t getName(std::string* out) const;
    // 0x35F02002 when the object has no such property.
    uint32_t getProperty(const std::string& name, std::string* out) const;
    // The metabase names of the children, in order.
    uint32_t getChildren(std::vector<std::string>* names) const;

  private:
    int m_node = -1;
};
