// Stands in for the peer port of the connector (VxConnector of the listener and connector
// base), which the stand-in connector does not carry: answers 0 until the connection issue
// gives the connector its peer address with the port. Deleted with the connector stand-in.
#pragma once

#include <cstdint>

class VxConnector;

inline uint16_t vx_connector_peer_port_host_order(const VxConnector* connector) {
    (void)connector;
    return 0;
}
