// Stand-ins for the junction code (subsystem 19), whose issue deletes this file: a Junction
// record with the fields that the portal map and the tag-value headers read, and the remote
// junction's header-value encoding.
#pragma once

#include <cstdint>
#include <string>

class Junction {
  public:
    virtual ~Junction() = default;
    // 1 TCP, 2 SSL, 3 local, 4 TCP through a proxy, 5 SSL through a proxy, 6 mutual.
    virtual int getType() const { return type; }

    int type = 1;
    bool virtual_host = false;
    std::string junction_point;    // "/app"
    std::string virtual_host_label;
    std::string virtual_host_name;
    uint16_t virtual_host_port = 0;
    int protocol = 2;              // 2 http, 4 https
    // The request encoding of header values: "utf8" passes them on; "fail" answers null (for
    // tests of a failed encoding).
    std::string header_encoding = "utf8";
};

class ThirdPartyJunction {
  public:
    // A new text (free it) encoded by the junction's request encoding, or null.
    static char* encodeHeaderValue(const Junction* junction, const char* text);
};
