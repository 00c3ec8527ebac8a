#include "webplugin/config/apache_config.h"

uint32_t GTWApacheConfig::refuse() {
    if (GTWConfigIO* io = getIO()) {
        io->message(GTWCFG_MSG_QDM_NOT_SUPPORTED);
    }
    return GTWCFG_S_QDM_NOT_SUPPORTED;
}
