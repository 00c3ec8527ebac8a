// The page writers' view of the client connection.
#include "reverseproxy/daemon/templates/client_connection_access.h"

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"

Junction* template_request_junction(h_s_t* context, ClientConnection* connection) {
    if (connection != nullptr && connection->getJunction() != nullptr) {
        return connection->getJunction();
    }
    if (context != nullptr && context->virtual_host != nullptr) {
        return context->virtual_host->getVhJct();
    }
    return nullptr;
}

bool template_local_redirect(h_s_t* context, ClientConnection* connection, const char** uri) {
    Junction* junction = template_request_junction(context, connection);
    if (junction != nullptr) {
        const JunctionConfig& config = junction->getConfig();
        *uri = config.getString(JunctionConfig::LOCAL_RESPONSE_REDIRECT_URI);
        return config.getFlag(JunctionConfig::LOCAL_RESPONSE_REDIRECT) && **uri != '\0';
    }
    // Without a redirect URI there is nowhere to redirect to: the page is written here.
    *uri = vx_cfg.local_response_redirect_local_response_redirect_uri;
    return vx_cfg.acnt_mgt_enable_local_response_redirect != 0 && *uri != nullptr &&
           **uri != '\0';
}

// The proxy's own page is not compressed and no longer belongs to the junction.
void template_connection_local_page(ClientConnection* connection) {
    if (connection != nullptr) {
        connection->addPopFlags(POP_NO_COMPRESSION);
        connection->setJunction(nullptr, false);
    }
}
