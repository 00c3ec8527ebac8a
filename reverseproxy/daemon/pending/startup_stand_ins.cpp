// Stand-ins of start-up steps of subsystem 18 (see the header).
#include "reverseproxy/daemon/pending/startup_stand_ins.h"

namespace {

bool g_ecsso_answer = false;
uint32_t g_ecsso_status = 0;
std::string g_ecsso_config_file;

}  // namespace

void VxAuthnEcsso::initialize(const char* configFile) {
    g_ecsso_config_file = configFile != nullptr ? configFile : "";
}

bool VxAuthnEcsso::setupConfigHandles(uint32_t* status) {
    *status = g_ecsso_status;
    return g_ecsso_answer;
}

void VxAuthnEcsso::steer(bool answer, uint32_t status) {
    g_ecsso_answer = answer;
    g_ecsso_status = status;
}

const std::string& VxAuthnEcsso::configFile() { return g_ecsso_config_file; }

int VxAuthnEcsso::isMas(const char*, uint16_t) { return 0; }

int VxAuthnEcsso::getCookieDomainAndKeyName(const char*, char**, char**) { return 0; }

