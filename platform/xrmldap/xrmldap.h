/* The directory client library libxrmldap.so: the LDAP C interface of libldap with the SSL
 * extensions the registry adapter calls. The adapter does not link it: it loads the library at
 * run time and resolves its names (platform/kobr/ad_ldap/ad_ldap_client.h). This header gives
 * what libldap's own header lacks: the extension calls and the library's option numbers, which
 * ldap_set_option and ldap_get_option of this library take in place of libldap's. Result codes
 * of ldap_get_errno, ldap_simple_bind_s, ldap_search_s, ldap_search_ext and ldap_result2error
 * (and the codes ldap_err2string takes) are those of the LDAP C interface: client-side failures
 * are 81 (server down) to 97, where libldap uses -1 to -17. */
#pragma once

#ifndef LDAP_DEPRECATED
#define LDAP_DEPRECATED 1
#endif
#include <ldap.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Options of ldap_set_option and ldap_get_option. Any other number is libldap's own. */
#define XRM_OPT_TIMEOUT 1             /* int seconds: network and operation time-outs; 0 none */
#define XRM_OPT_REFERRALS 2           /* LDAP_OPT_ON / LDAP_OPT_OFF */
#define XRM_OPT_SSL_CIPHER 7          /* text: the cipher suites, as cipher-spec codes ("352F0A")
                                         or TLS registry names, blanks or commas between: TLS
                                         1.2 and older use exactly these suites, TLS 1.3 its
                                         own; LDAP_PARAM_ERROR for one the TLS library lacks
                                         and for a NULL, RC4 or MD5 suite */
#define XRM_OPT_PROTOCOL_VERSION 17   /* int: 2 or 3 */
#define XRM_OPT_ERROR_TEXT 48         /* get only, char**: the last error's text (ldap_memfree) */
#define XRM_OPT_ERROR_STRING 50       /* get only, char**: likewise */
#define XRM_OPT_SSL_SECURITY_PROTOCOL 0x98 /* text: protocols, the lowest one is the minimum */
#define XRM_OPT_SSL_CIPHER_EX 0x99    /* text: as XRM_OPT_SSL_CIPHER */

/* ldap_ssl_client_init: the process's SSL client was set up before. */
#define XRM_SSL_ALREADY_INITIALIZED 112

/* The connection's last result code. */
int ldap_get_errno(LDAP* ld);
/* The last result code, with the matched DN and error text when asked for (not freed). */
int ldap_get_lderrno(LDAP* ld, char** matched, char** text);
/* A connection to host (a name, optionally ":port") over TLS; port 0 means 636. The key
 * label is not used: the client presents no certificate. */
LDAP* ldap_ssl_init(const char* host, int port, const char* label);
/* Sets up the process's SSL client from a PKCS#12 key database (its certificates are the
 * trusted ones) and its password, or, when the password is null or empty, the stash file
 * beside it (the database's name with ".sth" in place of its extension). 0 the first time,
 * XRM_SSL_ALREADY_INITIALIZED after, else an LDAP code with *reason set to a non-zero. */
int ldap_ssl_client_init(const char* keyring, const char* keyring_pw, int ssl_timeout,
                         int* reason);
/* SSL policies: 0 on success. The FIPS mode takes 0 or 1, Suite B "128" or "192", the
 * signature algorithms a comma-separated list of names. */
int ldap_ssl_set_fips_mode_np(int on);
int ldap_ssl_set_suiteb_mode(const char* mode);
int ldap_ssl_set_extn_sigalg(const char* list);
/* Server location is not offered: LDAP_NOT_SUPPORTED and an empty list. */
int ldap_server_locate(const char* domain, void** list);
void ldap_server_free_list(void* list);
/* Texts are UTF-8 on both sides: copies (ldap_memfree). */
int ldap_xlate_local_to_utf8(const char* in, unsigned long length, char** out);
int ldap_xlate_utf8_to_local(const char* in, unsigned long length, char** out);
/* The locale is that of the process: "C" and 0. */
char* ldap_get_locale(void);
int ldap_set_locale(const char* locale);
/* Frees the attribute cursor of ldap_first_attribute. */
void ldap_ber_free(BerElement* ber, int freebuf);
/* The number of attributes of an entry. */
int ldap_count_attributes(LDAP* ld, LDAPMessage* entry);

#ifdef __cplusplus
}
#endif
