// Port and address checks of the wizard pages.
#pragma once

#include <string>

namespace vrwebcfg {

// True when the port cannot be bound on every address of the host (empty: every local
// address for listening), or the host does not resolve. Address families this host does not
// have are passed over.
bool isPortInUse(unsigned port, const std::string& host);
// The first port from `first` up to 65535 that isPortInUse finds free; 0 when none is.
unsigned firstFreePort(unsigned first, const std::string& host);
// True when the address belongs to this host (a port of the system's choice binds on it).
bool isLocalAddress(const std::string& address);

}  // namespace vrwebcfg
