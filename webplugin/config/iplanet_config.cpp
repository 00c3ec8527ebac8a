/*
 * Sends the refusal message when an interaction object is set; otherwise does nothing.
 */
#include "webplugin/config/iplanet_config.h"

void GTWiPlanetConfig::show() {
    if (GTWConfigIO* io = getIO()) {
        io->message(GTWCFG_MSG_IPLANET_NOT_SUPPORTED);
    }
}
