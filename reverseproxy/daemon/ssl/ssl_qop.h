// Quality of protection per SSL client: the ciphers a client may negotiate, by its address.
// ssl_qop_mgmt_init builds three process-wide tables at start-up from the [ssl-qop-mgmt-hosts],
// [ssl-qop-mgmt-networks] and [ssl-qop-mgmt-default] stanzas (when [ssl-qop] ssl-qop-mgmt is
// on); the SSL connector then asks, per protocol version, for the cipher-spec codes that the
// client's address allows. The tables are written only by the start-up thread and read
// without locks afterwards; entries live until the tables are built again.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "webruntime/webcore/config_iface.h"

inline constexpr int SSL_QOP_NUM_CIPHERS = 18;
inline constexpr uint32_t SSL_QOP_BAD_HOSTS = 0x38CFC57D;  // "Invalid ssl-qop-mgmt-hosts entry"
inline constexpr uint32_t SSL_QOP_BAD_NETWORKS =
    0x38CFC57E;  // "Invalid ssl-qop-mgmt-networks entry"
inline constexpr uint32_t SSL_QOP_BAD_DEFAULT = 0x38CFC57F;  // "Invalid ssl-qop-mgmt-default entry"

struct ssl_qop_entry {
    ssl_qop_entry* next;
    uint8_t address[16];  // masked, IPv6 form (IPv4 as ::ffff:a.b.c.d)
    uint8_t mask[16];
    uint16_t count;
    uint32_t index[SSL_QOP_NUM_CIPHERS];
    uint32_t present[SSL_QOP_NUM_CIPHERS];
};

// Resets the tables and, when ssl-qop-mgmt is on, reads the stanzas; an invalid entry logs
// NTXWA0306E and ends the process with status 1.
void ssl_qop_mgmt_init();
// The same from a given source; 0, or the catalogue code of the stanza with the invalid entry
// (nothing is logged and the tables keep what was read before it).
uint32_t ssl_qop_mgmt_load(const ksw_config_interface_s* config, const char* path, bool ipv6);

// 0, or -1 for an unknown cipher name. address and mask are 16 bytes or null.
int ssl_qop_mgmt_add_cipher(const uint8_t* address, const uint8_t* mask, const char* name);
// 0, or -1 for an unknown operation (0 all, 1 none, 2 add index).
int ssl_qop_mgmt_set_entry(ssl_qop_entry* entry, const uint8_t* address, const uint8_t* mask,
                           bool init, uint32_t index, int operation);
// A new text (xmalloc, at most 64 characters) of the codes the client may use for the
// protocol's cipher attribute id; possibly empty.
char* ssl_qop_mgmt_get_cipher_specs(int cipherId, const sockaddr* client, bool fips, bool aes);
// A new text (xmalloc) of the TLS 1.3 suites, as an OpenSSL list, that the client's ciphers
// allow: TLS_AES_256_GCM_SHA384 for AES-256, TLS_AES_128_GCM_SHA256 for AES-128; possibly
// empty (no TLS 1.3 suite).
char* ssl_qop_mgmt_get_tls13_suites(const sockaddr* client, bool fips, bool aes);
char* ssl_qop_mgmt_create_cipher_list(int cipherId, uint16_t count, const uint32_t* index,
                                      const uint32_t* present, bool fips, bool aes);

// One configuration line: a host ("address = cipher") or a network ("address/mask = cipher");
// false for an address that does not convert or an unknown cipher.
bool ssl_qop_add_host_entry(const char* key, const char* value, bool ipv6);
bool ssl_qop_add_network_entry(const char* key, const char* value, bool ipv6);
// The 16-byte form of a numeric address; false when it is not one.
bool ssl_qop_convert_address(const char* text, bool ipv6, uint8_t out[16]);
