// Stand-ins for start-up steps of subsystems not built yet. Authentication (subsystem 18):
// the e-community handles and master checks (VxAuthnEcsso). Each reports success, or what a
// test steered it to; the real subsystems replace them.
#pragma once

#include <cstdint>
#include <string>

class VxAuthnEcsso {
  public:
    static void initialize(const char* configFile);
    // True when the e-community handles were set up; false with a status on failure; false
    // with status 0 when there is nothing to set up (the stand-in's answer unless steered).
    static bool setupConfigHandles(uint32_t* status);

    // For tests: the answer and status of the next setupConfigHandles calls, and the path the
    // last initialize got.
    static void steer(bool answer, uint32_t status);
    static const std::string& configFile();
    // This server is no e-community master, and knows no e-community cookie domain for a host
    // (non-zero would come with a new text in domain, to be freed).
    static int isMas(const char* host, uint16_t port);
    static int getCookieDomainAndKeyName(const char* host, char** domain, char** key_name);
};

