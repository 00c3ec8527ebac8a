/*
 * Answers a plug-in's questions about one IIS request, namely which virtual host, host name, port
 * and client certificate it has, by converting IIS's wide text and raw records to UTF-8.
 * Per-request objects fetch an answer when first asked and keep it in their own members, so their
 * context must be set beforehand. The site map is shared between threads: a reader-writer lock
 * guards its table, and a generation counter tells each thread when its remembered answer is out
 * of date. Request memory comes from IIS and is not given back block by block.
 */
#include "webplugin/plugin/iis/module/iis7_server.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/encoders/cert.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/config_mgr/config_mgr.h"

namespace {

constexpr uint32_t kSiteMapInitialized = 0x35F0200Fu;
constexpr uint32_t kNoSiteMapping = 0x35F023E8u;
// Serves both as the status returned to the caller and as the catalogue number whose text is
// inserted into the kBadCertificateLog message.
constexpr uint32_t kBadCertificate = 0x35F022B2u;
constexpr uint32_t kBadCertificateLog = 0x35F02297u;

// Folds ASCII capitals only, independent of locale; the bytes of multi-byte UTF-8 characters lie
// above 0x7F and pass unchanged. Keys stored by load() and keys searched by lookupSlowly() must
// both go through here, or "Default Web Site" would miss "default web site".
std::string fold(const char* text, size_t length) {
    std::string out(text, length);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// These three callbacks adapt GTWAllocator to the certificate decoder's C interface. The context
// is the allocator pointer that GTWIIS7Certificate::set() places first in its gtw_cert_mem_funcs.
void* cert_alloc(void* context, size_t size) {
    return GTWAllocator::allocate(static_cast<GTWAllocator*>(context), size);
}
void cert_free(void* context, void* block) {
    GTWAllocator::deallocate(static_cast<GTWAllocator*>(context), block);
}
void* cert_realloc(void* context, void* block, size_t oldSize, size_t newSize) {
    return GTWAllocator::reallocate(static_cast<GTWAllocator*>(context), block, oldSize, newSize);
}

}  // namespace

// The catalogue text becomes the format string, so the arguments passed must fit the conversions
// in that message's text. The text is heap memory owned here and is freed on each way out, after
// flog has finished with it.
void gtw_iis7_log_msg(GTWLog* log, int severity, const char* file, int line, uint32_t message,
                      ...) {
    if (log == nullptr)
        return;
    error_status_t st = 0;
    char* text = ks_msg_get_msg(message, &st);
    if (text == nullptr || st != 0) {
        free(text);
        text = ks_msg_get_msg(GTW_S_NO_MSG_STRING, &st);
        if (text == nullptr || st != 0) {
            free(text);
            return;
        }
        // The caller's arguments belong to the text that was not found, so they are dropped and
        // the message number is the sole argument.
        log->flog(severity, file, line, "KSWebGTW", text, message);
        free(text);
        return;
    }
    va_list args;
    va_start(args, message);
    log->flog(severity, file, line, "KSWebGTW", text, args);
    va_end(args);
    free(text);
}

// Null text counts as empty and succeeds. A negative count means the text ends in a zero unit.
bool gtw_iis7_to_utf8(const gtw_syswchar_t* text, int32_t units, GTWString* out) {
    out->clear();
    if (text == nullptr)
        return true;
    // Counts 16-bit units rather than characters: a character outside the basic plane is a
    // surrogate pair and counts as two.
    if (units < 0) {
        units = 0;
        while (text[units] != 0)
            ++units;
    }
    return GTWCPSysWideToMBConverter(65001).append(*out, text, units) == 0;
}

bool gtw_iis7_to_wide(const char* text, int32_t length, GTWSysWString* out) {
    out->clear();
    return GTWCPMBToSysWideConverter(65001).append(*out, text, length) == 0;
}

// The position is the meaning: slot i names the header with identifier i, and gtw_iis7_put_headers
// pairs names[i] with known[i] blindly. Leaving an entry out would shift the later names and leave
// a null pointer in the last slot.
const GTWHTTPHdrNameRef* const gtw_iis7_request_header_names[HttpHeaderRequestMaximum] = {
    &gtw_hdr_cache_control, &gtw_hdr_connection, &gtw_hdr_date, &gtw_hdr_keep_alive,
    &gtw_hdr_pragma, &gtw_hdr_trailer, &gtw_hdr_transfer_encoding, &gtw_hdr_upgrade,
    &gtw_hdr_via, &gtw_hdr_warning, &gtw_hdr_allow, &gtw_hdr_content_length,
    &gtw_hdr_content_type, &gtw_hdr_content_encoding, &gtw_hdr_content_language,
    &gtw_hdr_content_location, &gtw_hdr_content_md5, &gtw_hdr_content_range, &gtw_hdr_expires,
    &gtw_hdr_last_modified, &gtw_hdr_accept, &gtw_hdr_accept_charset, &gtw_hdr_accept_encoding,
    &gtw_hdr_accept_language, &gtw_hdr_authorization, &gtw_hdr_cookie, &gtw_hdr_expect,
    &gtw_hdr_from, &gtw_hdr_host, &gtw_hdr_if_match, &gtw_hdr_if_modified_since,
    &gtw_hdr_if_none_match, &gtw_hdr_if_range, &gtw_hdr_if_unmodified_since,
    &gtw_hdr_max_forwards, &gtw_hdr_proxy_authorization, &gtw_hdr_referer, &gtw_hdr_range,
    &gtw_hdr_te, &gtw_hdr_translate, &gtw_hdr_user_agent,
};

// Slots 0 to 19 match the request table; from 20 on the identifiers mean different headers,
// Accept-Ranges here against Accept there, so the two tables can't be interchanged.
const GTWHTTPHdrNameRef* const gtw_iis7_response_header_names[HttpHeaderResponseMaximum] = {
    &gtw_hdr_cache_control, &gtw_hdr_connection, &gtw_hdr_date, &gtw_hdr_keep_alive,
    &gtw_hdr_pragma, &gtw_hdr_trailer, &gtw_hdr_transfer_encoding, &gtw_hdr_upgrade,
    &gtw_hdr_via, &gtw_hdr_warning, &gtw_hdr_allow, &gtw_hdr_content_length,
    &gtw_hdr_content_type, &gtw_hdr_content_encoding, &gtw_hdr_content_language,
    &gtw_hdr_content_location, &gtw_hdr_content_md5, &gtw_hdr_content_range, &gtw_hdr_expires,
    &gtw_hdr_last_modified, &gtw_hdr_accept_ranges, &gtw_hdr_age, &gtw_hdr_etag,
    &gtw_hdr_location, &gtw_hdr_proxy_authenticate, &gtw_hdr_retry_after, &gtw_hdr_server,
    &gtw_hdr_set_cookie, &gtw_hdr_vary, &gtw_hdr_www_authenticate,
};

// Words that are empty or blank are dropped: "a.com, ,b.com " gives "a.com" and "b.com", and an
// empty value gives an empty list.
std::vector<std::string> gtw_iis7_split_hosts(const std::string& value) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t comma = value.find(',', at);
        std::string word =
            value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const size_t b = word.find_first_not_of(" \t"), e = word.find_last_not_of(" \t");
        if (b != std::string::npos)
            out.push_back(word.substr(b, e - b + 1));
        // No further comma means the word just handled was the last one, so the check comes after
        // it has been stored.
        if (comma == std::string::npos)
            return out;
        at = comma + 1;
    }
}

// ---- Allocator -------------------------------------------------------------------------------

void* GTWIIS7Allocator::do_allocate(uint64_t size) {
    GTW_ASSERT(m_context);
    // IIS takes a 32-bit size. Without this test the cast would cut 0x100000001 down to 1 and
    // return a block far too small.
    if (size > 0xFFFFFFFFu)
        return nullptr;
    return m_context->AllocateRequestMemory(static_cast<DWORD>(size));
}

// Request memory has no resize, so a shrinking block stays where it is and a growing one is copied
// to a new place. The old block is left to IIS, since do_deallocate does nothing.
void* GTWIIS7Allocator::do_reallocate(void* block, uint64_t oldSize, uint64_t newSize) {
    if (newSize == 0)
        return nullptr;
    if (newSize <= oldSize && block != nullptr)
        return block;
    void* fresh = do_allocate(newSize);
    // A non-null block gets here only when newSize exceeds oldSize, so copying oldSize bytes fits.
    if (fresh != nullptr && block != nullptr && oldSize > 0)
        memcpy(fresh, block, oldSize);
    return fresh;
}

// ---- Site map --------------------------------------------------------------------------------

GTWIIS7SiteMap::~GTWIIS7SiteMap() {
    m_sites.clear();
    m_log = nullptr;
}

uint32_t GTWIIS7SiteMap::initialize(GTWConfigMgr* config, GTWIIS7Logger* log) {
    // m_log doubles as the initialized flag that isInitialized() reads.
    if (m_log != nullptr)
        return kSiteMapInitialized;
    m_fileName.assign(config->getFileName().getData(), config->getFileName().getLen());
    std::unique_lock lock(m_lock);
    // Set before load() because fileTime() logs through it, and reset on failure so that
    // initialize() can be called again.
    m_log = log;
    if (uint32_t st = load()) {
        m_log = nullptr;
        return st;
    }
    return 0;
}

uint32_t GTWIIS7SiteMap::fileTime(time_t* out) {
    struct stat sb;
    if (stat(m_fileName.c_str(), &sb) != 0) {
        // Saved at once, since building the message string below may change errno.
        int e = errno;
        GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, GTW_S_SYS_ROUTINE, ("_stat: " + m_fileName).c_str(),
                     strerror(e), e);
        return GTW_S_SYS_FAILED;
    }
    *out = sb.st_mtime;
    return 0;
}

// The caller must hold m_lock exclusively, because the table is emptied and refilled in place.
uint32_t GTWIIS7SiteMap::load() {
    m_sites.clear();
    // The time is taken before the file is read. An edit that lands during the reading then
    // carries a later time than m_loaded, and the next miss reloads.
    if (uint32_t st = fileTime(&m_loaded))
        return st;
    uint32_t status = 0;
    gtwStanzaFile* file = gtwStzFileOpen(m_fileName.c_str(), GTW_STZ_READ_ONLY, &status);
    if (file == nullptr)
        return status != 0 ? status : GTW_S_FILE_OPEN;
    // A virtual-host value is one name, commas included; an unprotected-virtual-host value
    // may name several hosts, as the module's table of unprotected hosts reads it.
    if (gtwStzMoveStanza(file, "ksweb-plugins") && gtwStzMoveFirstEntry(file)) {
        while (file->stzKey != nullptr) {
            if (strcmp(file->stzKey, "virtual-host") == 0 && file->stzValue != nullptr) {
                std::string name = file->stzValue;
                // emplace keeps the first entry of a key: after "Shop", a later "SHOP" folds to
                // the same "shop" and is ignored, so lookups return "Shop".
                m_sites.emplace(fold(name.data(), name.size()), name);
            } else if (strcmp(file->stzKey, "unprotected-virtual-host") == 0 &&
                       file->stzValue != nullptr) {
                for (const std::string& name : gtw_iis7_split_hosts(file->stzValue))
                    m_sites.emplace(fold(name.data(), name.size()), name);
            }
            if (!gtwStzMoveNextEntry(file))
                break;
        }
    }
    gtwStzFileClose(file);
    // Raised after the table is filled, which makes the answers remembered by threads under the
    // former number stop matching in lookup().
    m_generation.fetch_add(1, std::memory_order_release);
    return 0;
}

// The caller must hold m_lock; shared is enough, as the table is only read.
bool GTWIIS7SiteMap::find(const std::string& key, GTWString* id) {
    auto it = m_sites.find(key);
    if (it == m_sites.end())
        return false;
    return id->assign(it->second.data(), static_cast<int32_t>(it->second.size()));
}

uint32_t GTWIIS7SiteMap::lookup(const gtw_syswchar_t* siteName, GTWString* id) {
    // The thread's last site found, while the map is the one that answered: no conversion,
    // folding or locked look-up for the next request of the same site.
    struct Last {
        // Instances are numbered from 1, so a fresh entry with 0 matches no map. The number,
        // unlike an address, is not reused when a map is destroyed and another is created.
        uint64_t instance = 0;
        uint64_t generation = 0;
        std::u16string site;
        std::string id;
    };
    thread_local Last t_last;
    // Read before the slow look-up on purpose. If a reload moves 1 to 2 meanwhile, the answer is
    // stored under 1 and is looked up again next time; reading afterwards could label an old
    // answer as current.
    const uint64_t generation = m_generation.load(std::memory_order_acquire);
    // The site name is compared exactly, without folding; another spelling of the same site merely
    // takes the slow way.
    if (siteName != nullptr && t_last.instance == m_instance &&
        t_last.generation == generation && t_last.site == siteName)
        return id->assign(t_last.id.data(), static_cast<int32_t>(t_last.id.size()))
                   ? 0
                   : GTW_S_NO_MEMORY;
    uint32_t st = lookupSlowly(siteName, id);
    // Failures are not remembered, so a site without a mapping is looked for again at each request
    // and is found once the file names it.
    if (st == 0 && siteName != nullptr) {
        t_last.instance = m_instance;
        t_last.generation = generation;
        t_last.site = siteName;
        t_last.id.assign(id->getData(), static_cast<size_t>(id->getLen()));
    }
    return st;
}

// Tries the table under the shared lock, and only on a miss takes the exclusive one to check the
// file. The file's time is therefore examined on misses alone, not for names already in the table.
uint32_t GTWIIS7SiteMap::lookupSlowly(const gtw_syswchar_t* siteName, GTWString* id) {
    GTWString name;
    if (!gtw_iis7_to_utf8(siteName, -1, &name))
        return GTW_S_NO_MEMORY;
    const std::string key = fold(name.getData(), static_cast<size_t>(name.getLen()));
    {
        std::shared_lock lock(m_lock);
        if (find(key, id))
            return 0;
    }
    std::unique_lock lock(m_lock);
    // A shared lock can't be upgraded, so another thread may have reloaded the table between the
    // two locks. Looking again avoids a needless reload.
    if (find(key, id))
        return 0;
    time_t now = 0;
    if (uint32_t st = fileTime(&now))
        return st;
    // Any difference counts, not just a later time, so putting back an older copy of the file also
    // triggers a reload.
    if (now != m_loaded && load() == 0 && find(key, id))
        return 0;
    GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, GTW_S_SYS_ROUTINE_CODE,
                 ("Failed to locate site mapping for: " + std::string(name.getData())).c_str(), -1);
    return kNoSiteMapping;
}

// ---- Server ----------------------------------------------------------------------------------

uint32_t GTWIIS7Server::getVHostID(GTWStringRef* id) {
    GTW_ASSERT(id);
    // An empty m_vhostID means not yet known. A failed look-up leaves the question open for the
    // next call.
    if (m_vhostID.getLen() == 0) {
        IHttpSite* site = m_context != nullptr ? m_context->GetSite() : nullptr;
        if (site == nullptr)
            return GTW_S_NOT_AVAILABLE;
        if (uint32_t st = m_siteMap->lookup(site->GetSiteName(), &m_vhostID))
            return st;
    }
    id->set(m_vhostID);
    return 0;
}

// Checks the whole text before writing any result. For "[::1]:8443" the bracket is found at 4, the
// inner address has 3 characters, the name becomes "[::1]" with its brackets, and the port 8443.
uint32_t gtw_iis7_parse_host(const GTWStringRefT<char>& host, int defaultPort, GTWString* name,
                             int* port) {
    const char* text = host.getData();
    const int32_t length = host.getLen();
    if (length <= 0)
        return GTW_S_NOT_AVAILABLE;
    int32_t nameEnd = 0;
    if (text[0] == '[') {
        while (nameEnd < length && text[nameEnd] != ']')
            ++nameEnd;
        if (nameEnd == length)
            return GTW_S_NOT_AVAILABLE;
        // inet_pton needs a terminated string, and the host text continues with the bracket, so
        // the inner part is copied. 63 characters is the most that fits with the terminator.
        char address[64];
        const int32_t inner = nameEnd - 1;
        if (inner <= 0 || inner >= static_cast<int32_t>(sizeof address))
            return GTW_S_NOT_AVAILABLE;
        memcpy(address, text + 1, static_cast<size_t>(inner));
        address[inner] = 0;
        in6_addr a6;
        if (inet_pton(AF_INET6, address, &a6) != 1)
            return GTW_S_NOT_AVAILABLE;
        ++nameEnd;
    } else {
        // A host name or IPv4 address: letters, digits, '-', '.' and '_'.
        while (nameEnd < length && text[nameEnd] != ':') {
            const char c = text[nameEnd];
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
            if (!ok)
                return GTW_S_NOT_AVAILABLE;
            ++nameEnd;
        }
        // Reached for a text such as ":80", which has a port but no name.
        if (nameEnd == 0)
            return GTW_S_NOT_AVAILABLE;
    }
    int value = defaultPort;
    if (nameEnd < length) {
        // After the name only a colon and one to five digits may follow, so "host:" and "[::1]x"
        // are refused. Five digits reach 99999 at most, which can't overflow the int; the range
        // check below then turns away 0 and anything above 65535.
        if (text[nameEnd] != ':' || nameEnd + 1 == length || length - nameEnd - 1 > 5)
            return GTW_S_NOT_AVAILABLE;
        value = 0;
        for (int32_t i = nameEnd + 1; i < length; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return GTW_S_NOT_AVAILABLE;
            value = value * 10 + (text[i] - '0');
        }
        if (value < 1 || value > 65535)
            return GTW_S_NOT_AVAILABLE;
    }
    if (!name->assign(text, nameEnd))
        return GTW_S_NO_MEMORY;
    *port = value;
    return 0;
}

uint32_t GTWIIS7Server::parseHost() {
    IHttpRequest* request = m_context != nullptr ? m_context->GetRequest() : nullptr;
    HTTP_REQUEST* raw = request != nullptr ? request->GetRawHttpRequest() : nullptr;
    if (raw == nullptr || raw->CookedUrl.pHost == nullptr || raw->CookedUrl.HostLength == 0)
        return GTW_S_NOT_AVAILABLE;
    const int defaultPort = raw->pSslInfo != nullptr ? 443 : 80;
    // HostLength counts bytes, hence the halving to get UTF-16 units.
    const std::u16string_view text(raw->CookedUrl.pHost, raw->CookedUrl.HostLength / 2);
    // The name and port depend on the host's text and the default port only: the thread's
    // last host (the requests of a connection name one) is not converted and parsed again.
    struct Last {
        std::u16string host;
        int defaultPort = 0;
        std::string name;
        int port = 0;
    };
    thread_local Last t_last;
    if (!t_last.name.empty() && t_last.defaultPort == defaultPort && t_last.host == text) {
        if (!m_name.assign(t_last.name.data(), static_cast<int32_t>(t_last.name.size())))
            return GTW_S_NO_MEMORY;
        m_port = t_last.port;
        return 0;
    }
    GTWString host(m_allocator);
    if (!gtw_iis7_to_utf8(raw->CookedUrl.pHost, raw->CookedUrl.HostLength / 2, &host))
        return GTW_S_NO_MEMORY;
    uint32_t st = gtw_iis7_parse_host(GTWStringRef(host.getData(), host.getLen()), defaultPort,
                                      &m_name, &m_port);
    // Only a successful parse is remembered, so a refused host can't be answered from the thread's
    // entry.
    if (st == 0 && m_name.getLen() > 0) {
        t_last.host.assign(text);
        t_last.defaultPort = defaultPort;
        t_last.name.assign(m_name.getData(), static_cast<size_t>(m_name.getLen()));
        t_last.port = m_port;
    }
    return st;
}

uint32_t GTWIIS7Server::getName(GTWStringRef* name) {
    GTW_ASSERT(name);
    if (m_name.getLen() == 0)
        if (uint32_t st = parseHost())
            return st;
    name->set(m_name);
    return 0;
}

uint32_t GTWIIS7Server::getPort(int* port) {
    GTW_ASSERT(port);
    // Tests the name, not the port: parseHost() fills both, and the name's length is the one sign
    // that it has succeeded.
    if (m_name.getLen() == 0)
        if (uint32_t st = parseHost())
            return st;
    *port = m_port;
    return 0;
}

// ---- Certificate and SSL session -------------------------------------------------------------

GTWIIS7Certificate::GTWIIS7Certificate(GTWIIS7Logger* log, GTWAllocator* allocator)
    : m_allocator(allocator), m_log(log) {
    GTW_ASSERT(m_allocator);
}

GTWIIS7Certificate::~GTWIIS7Certificate() {
    release();
}

// Clearing the pointers lets this run repeatedly, from set() and again from the destructor,
// without releasing a text twice. The texts came from the same allocator through the decoder's
// callbacks.
void GTWIIS7Certificate::release() {
    for (char** text : {&m_issuer, &m_subject, &m_serial}) {
        GTWAllocator::deallocate(m_allocator, *text);
        *text = nullptr;
    }
}

static uint32_t stored(const char* text, GTWStringRef* name) {
    GTW_ASSERT(name);
    // Null until set() has succeeded, and again after a failed one.
    if (text == nullptr)
        return GTW_S_NOT_AVAILABLE;
    name->set(text, -1, true);
    return 0;
}

uint32_t GTWIIS7Certificate::getIssuerDN(GTWStringRef* name) {
    return stored(m_issuer, name);
}
uint32_t GTWIIS7Certificate::getSubjectDN(GTWStringRef* name) {
    return stored(m_subject, name);
}
uint32_t GTWIIS7Certificate::getSerialNumber(GTWStringRef* name) {
    return stored(m_serial, name);
}

uint32_t GTWIIS7Certificate::set(const unsigned char* der, uint32_t length) {
    GTW_ASSERT(der);
    // The former texts go first, so a certificate that fails to decode leaves nothing of its
    // predecessor for the getters to return.
    release();
    gtw_cert_mem_funcs memory{m_allocator, cert_alloc, cert_free, cert_realloc};
    gtw_cert_texts texts{};
    // The decoder takes a signed length; a larger value would turn negative in the cast, so it is
    // rejected before the call. The decoder reports success as 1, not 0.
    if (length <= 0x7FFFFFFFu &&
        gtw_decode_certificate(der, static_cast<int32_t>(length), &memory, &texts) == 1) {
        m_serial = texts.serial_number;
        m_issuer = texts.issuer_dn;
        m_subject = texts.subject_dn;
        return 0;
    }
    error_status_t st = 0;
    char* text = ks_msg_get_msg(kBadCertificate, &st);
    GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, kBadCertificateLog, text != nullptr ? text : "",
                 kBadCertificate);
    free(text);
    return kBadCertificate;
}

uint32_t GTWIIS7SSLSession::requestClientCert() {
    IHttpRequest* request = m_context != nullptr ? m_context->GetRequest() : nullptr;
    if (request == nullptr)
        return GTW_S_NOT_AVAILABLE;
    HTTP_SSL_CLIENT_CERT_INFO* info = nullptr;
    BOOL negotiated = 0;
    request->GetClientCertificate(&info, &negotiated);
    // Negotiating costs an exchange with the client, so it happens only when the connection has no
    // certificate negotiated yet. The call is synchronous (first argument 0), which is why the
    // certificate can be asked for again straight after it.
    if (!negotiated) {
        BOOL pending = 0;
        request->NegotiateClientCertificate(0, &pending);
        request->GetClientCertificate(&info, &negotiated);
    }
    // The outcome is judged by the record itself: a client that offers no certificate ends here.
    if (info == nullptr || info->pCertEncoded == nullptr || info->CertEncodedSize == 0)
        return GTW_S_NOT_AVAILABLE;
    uint32_t st = m_certificate.set(info->pCertEncoded, info->CertEncodedSize);
    // Points at the session's own member, so it is valid no longer than the session, and is set
    // only once the certificate has been decoded.
    if (st == 0)
        m_clientCert = &m_certificate;
    return st;
}
