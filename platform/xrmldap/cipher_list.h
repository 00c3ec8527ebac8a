// Cipher specifications of the directory client: the toolkit's cipher-spec codes (pairs of
// hexadecimal digits, the low byte of a TLS cipher-suite number, several in a row) or the
// suites' names in the TLS registry, separated by blanks or commas. libldap hands its cipher
// suite to GnuTLS as a priority string, which selects suites by their key exchange, cipher and
// MAC, so the priority of suites named together also offers the combinations of their parts;
// the connection's handshake refuses a TLS 1.2 (or older) suite that the list does not name
// (cipher_list_admits) and tries once more offering TLS 1.2 with the named suites' parts alone
// (a server choosing by its own order may take a combination first). TLS 1.3 keeps its own
// suites: it
// follows the protocol versions, not the list. NULL, RC4 and MD5 suites are refused by name;
// 3DES is accepted (an old directory may offer nothing better) with a warning.
#pragma once

#include <string>
#include <vector>

struct CipherSuite {
    const char* code;  // the toolkit's code, null for a suite it has none of
    const char* name;  // the TLS registry's name
    const char* kx;    // GnuTLS's names of its key exchange, cipher and MAC
    const char* cipher;
    const char* mac;
    const char* weak;  // why it is refused, null when it is not
};

struct CipherList {
    std::string priority;                    // GnuTLS's priority string
    // The offer of a second try after the server chose a suite the list does not name: TLS
    // 1.2 and older with the named suites' parts alone (no TLS 1.3 ciphers, whose parts also
    // combine under TLS 1.2); empty when its TLS 1.2 offer is the first one's.
    std::string retry;
    std::vector<const CipherSuite*> suites;  // the named suites, in the list's order
    std::string warning;                     // what is accepted but weak, empty when nothing
};

// The list of a cipher specification over the base priority ("NORMAL" when empty); false with
// the reason (which names the word or suite) when a word names no suite or a refused one.
bool cipher_priority(const char* specs, const std::string& base, CipherList* list,
                     std::string* why);

// Whether a TLS 1.2 (or older) connection with the key exchange, cipher and MAC (GnuTLS's
// names) uses a suite of the list.
bool cipher_list_admits(const CipherList& list, const char* kx, const char* cipher,
                        const char* mac);
