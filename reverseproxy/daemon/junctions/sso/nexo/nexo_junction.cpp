// The web-server junction's side of federated single sign-on: its token step over its own
// settings, point and cookie-jar patterns.
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"

uint32_t ThirdPartyJunction::addFederatedToken(h_s_t* context, client_ident_t* identity,
                                               HTTPRequest* serverRequest) {
    return m_nexoConfig.addFederatedToken(m_point.c_str(), getCookiePatterns(), context,
                                          identity, serverRequest);
}
