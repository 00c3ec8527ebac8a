#include "webplugin/proxy/module/framework/module.h"

#include "webplugin/core/msg/status.h"

int GTWModuleIF::handleEvent(int, GTWSession*, GTWProxyTransaction*) {
    return static_cast<int>(GTW_S_NOT_SUPPORTED);
}

int GTWModuleIF::handleAuditEvent(int, const char*) {
    return static_cast<int>(GTW_S_NOT_SUPPORTED);
}
