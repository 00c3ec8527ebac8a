/*
 * Converts parts of a session between the form the daemon works with and text that can leave the
 * process. Each item is bound to a field or holder owned elsewhere: serialize reads it and hands
 * out a text, and deserialize replaces its value from a text. For the credential, request head and
 * body, a null text stands for no value in both directions. Their texts live in a buffer of the
 * item, so a caller must finish with one before it calls serializeDone or serializes the item
 * again. Failures come back through status, and the helpers at the top explain PAC key failures in
 * terms of the settings.
 */
#include "reverseproxy/daemon/credscache/vx_daemon_session_data.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <string_view>

#include "platform/ksutil/settings.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/session/vx_session_log.h"
#include "webruntime/webcore/base64.h"

namespace {

constexpr unsigned long kAznCallFailed = 0x38ad50c9;  // NTXKQ0201E
constexpr unsigned long kMissingSetting = 0x38ad50b5;  // NTXKQ0181E
constexpr unsigned long kConfigError = 0x38cf0132;     // NTXWA0306E

void logAzn(const char* function, azn_status_t st) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, kAznCallFailed, "%s%lx", function,
            static_cast<unsigned long>(st));
}

// A PAC that could not be made for want of a key: the setting or the file that is missing is
// logged, and true returned; false for any other failure.
bool log_missing_pac_key(azn_status_t st) {
    // Only the minor code for a PAC key problem is handled here; every other failure is left to
    // the caller.
    if (azn_error_minor(st) != KSAZN_E_PAC_KEY) {
        return false;
    }
    std::string path;
    // Without the setting there is no file to look at, so the message names the settings file, the
    // section and the key.
    if (!ks_settings_get("ksauthzn", "pac-key-file", &path)) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kMissingSetting, "%s%s%s",
                ks_settings_file_path().c_str(), "ksauthzn", "pac-key-file");
        return true;
    }
    // The file is opened only to tell two causes apart: if it opens, its contents gave no usable
    // key, and if it does not, errno says why.
    std::ifstream in(path);
    std::string why = "the PAC key file " + path + " that [ksauthzn] pac-key-file names ";
    why += in ? "holds no [pac-keys] entry of a key of 16 or more bytes in hex"
              : std::string("cannot be read (") + std::strerror(errno) + ")";
    why += ", so no session can be kept in the session management server";
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kConfigError, "%s", why.c_str());
    return true;
}

// A PAC refused for its signature (a session of another member whose PAC key file differs):
// the key it was signed with is named, once for each key id, and true returned; false for any
// other failure.
bool log_foreign_pac_key(const azn_buffer_desc& pac, azn_status_t st) {
    std::string id;
    // The key id is read from the PAC text itself. If none can be read, the result is false and
    // the caller logs the plain error code instead.
    if (azn_error_minor(st) != KSAZN_E_PAC_MAC ||
        !ksazn_pac_key_id(std::string_view(static_cast<const char*>(pac.value), pac.length), &id)) {
        return false;
    }
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        // The mutex covers only the set of ids; the block ends before the message is built, so no
        // thread waits here for another's logging.
        std::lock_guard<std::mutex> lock(mutex);
        if (logged.size() < 64 && !logged.insert(id).second) {
            return true;
        }
    }
    std::string path;
    // The result needs no check: a path left empty is reported as (none).
    ks_settings_get("ksauthzn", "pac-key-file", &path);
    std::string why = "a session's credential (PAC) is signed with the PAC key '" + id +
                      "', which the PAC key file " + (path.empty() ? "(none)" : path) +
                      " named by [ksauthzn] pac-key-file of " + ks_settings_file_path() +
                      " does not hold with the same bytes: every member of the replica set needs "
                      "the same PAC key file";
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kConfigError, "%s", why.c_str());
    return true;
}

// The base64 text of the bytes; false when memory runs out.
bool encode(const char* data, uint64_t length, std::string* out) {
    out->clear();
    // Base64 writes 4 characters for every 3 bytes, and the encoder takes a 32-bit length. At the
    // limit of 2147483647 bytes the text has 2863311532 characters, which 32 bits can still count.
    // Longer data gives false too, so callers report it as memory running out.
    if (length > UINT32_MAX / 2) {
        return false;
    }
    char* text = base64_std_encode(reinterpret_cast<const unsigned char*>(data),
                                   static_cast<uint32_t>(length));
    if (text == nullptr) {
        return false;
    }
    out->assign(text);
    free(text);
    return true;
}

}  // namespace

// Finds out by trial: it seals a new, empty credential into a PAC and throws both away. True means
// the attempt failed for want of a key. False does not prove that a key exists, since a credential
// that cannot be created, or another PAC error, also gives false.
bool vx_pac_key_missing() {
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    if (azn_creds_create(&creds) != 0) {
        return false;
    }
    azn_buffer_t pac = nullptr;
    azn_status_t st = azn_creds_get_pac(creds, nullptr, &pac);
    if (pac != nullptr) {
        azn_release_buffer(&pac);
    }
    azn_creds_delete(&creds);
    return st != 0 && log_missing_pac_key(st);
}

// --- credential

VXCredsSessionData::VXCredsSessionData(VXSessionDataTable* table, uint32_t index,
                                       VXSessionDataPriority priority, VXCredsHolder* holder)
    : VXSessionData(table, index, priority), m_holder(holder) {}

// Releases a PAC whose serialize was not followed by serializeDone.
VXCredsSessionData::~VXCredsSessionData() { serializeDone(); }

void VXCredsSessionData::clear() {
    if (m_holder->getCredsNoCopy() != AZN_C_INVALID_HANDLE) {
        m_holder->setCredsNoCopy(AZN_C_INVALID_HANDLE);
    }
}

// The text that serialize handed out points into this buffer, so it is invalid from here on.
// Calling this twice is harmless because the pointer is reset.
void VXCredsSessionData::serializeDone() {
    if (m_pac != nullptr) {
        azn_release_buffer(&m_pac);
        m_pac = nullptr;
    }
}

void VXCredsSessionData::serialize(const char** text, unsigned long* status) {
    *status = 0;
    *text = nullptr;
    // Drops the PAC of an earlier call, which would otherwise leak when m_pac is filled again.
    serializeDone();
    azn_creds_h_t creds = m_holder->getCredsNoCopy();
    // Having no credential is not an error: the text stays null and the status 0.
    if (creds == AZN_C_INVALID_HANDLE) {
        return;
    }
    azn_status_t st = azn_creds_get_pac(creds, nullptr, &m_pac);
    if (st != 0 || m_pac == nullptr) {
        if (!log_missing_pac_key(st)) {
            logAzn("azn_creds_get_pac", st);
        }
        m_pac = nullptr;
        *status = VX_SESSDATA_AZN_FAILED;
        return;
    }
    *text = static_cast<const char*>(m_pac->value);
}

void VXCredsSessionData::deserialize(const char* text, unsigned long* status) {
    *status = 0;
    // The old credential goes first, so a PAC that is refused leaves the holder with none rather
    // than with that of the previous state.
    clear();
    if (text == nullptr) {
        return;
    }
    // The length comes from strlen, so the PAC has to be text without a zero byte inside. The cast
    // is needed only because the descriptor has no const pointer.
    azn_buffer_desc pac{std::strlen(text), const_cast<char*>(text)};
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    azn_status_t st = azn_pac_get_creds(&pac, nullptr, &creds);
    if (st != 0) {
        // A signature made with another key gets a message naming that key; anything else is
        // logged as a failed call.
        if (!log_foreign_pac_key(pac, st)) {
            logAzn("azn_pac_get_creds", st);
        }
        *status = VX_SESSDATA_AZN_FAILED;
        return;
    }
    // The holder takes over the handle, so it must not be deleted here.
    m_holder->setCredsNoCopy(creds);
}

// --- authentication type

VXAuthTypeSessionData::VXAuthTypeSessionData(VXSessionDataTable* table, uint32_t index,
                                             VXSessionDataPriority priority, int32_t& type)
    : VXSessionData(table, index, priority), m_type(type) {}

// The type travels as its method name and is looked up again here, so the number itself is never
// in the text. A null text gives 0, the same value clear sets.
void VXAuthTypeSessionData::deserialize(const char* text, unsigned long* status) {
    *status = 0;
    m_type = text != nullptr ? static_cast<int32_t>(getAuthMethodType(text)) : 0;
}

void VXAuthTypeSessionData::serialize(const char** text, unsigned long* status) {
    *status = 0;
    *text = getAuthMethodName(static_cast<uint32_t>(m_type));
}

// --- cached request head

VXHTTPRequestSessionData::VXHTTPRequestSessionData(VXSessionDataTable* table, uint32_t index,
                                                   VXSessionDataPriority priority,
                                                   HTTPRequest*& request)
    : VXSessionData(table, index, priority), m_request(request) {}

// m_request is a reference to the owner's own pointer, so setting it to null here also tells the
// owner that the request is gone.
void VXHTTPRequestSessionData::clear() {
    delete m_request;
    m_request = nullptr;
}

void VXHTTPRequestSessionData::serialize(const char** text, unsigned long* status) {
    *status = 0;
    *text = nullptr;
    m_text.clear();
    if (m_request == nullptr) {
        return;
    }
    // Works on a copy because two headers are removed below; the request held by the session keeps
    // them and can still be replayed with them.
    HTTPRequest head;
    head.copyFrom(m_request, HTTPMessage::copyCookiesNoBody);
    head.getHeaders().remove("authorization");
    head.getHeaders().remove("proxy-authorization");
    BufferStream out;
    HTTPWriter writer;
    uint32_t st = writer.writeRequestHead(&head, &out);
    if (st != 0) {
        *status = st;
        return;
    }
    // The head is encoded as base64, which keeps its line breaks out of the item text. The result
    // is held in m_text, since the stream it came from ends with this call.
    if (!encode(out.getBuffer(), out.getLength(), &m_text)) {
        VXSES_LOG_NO_MEMORY();
        *status = VX_SESSDATA_NO_MEMORY;
        return;
    }
    *text = m_text.c_str();
}

namespace {

// The bytes of a base64 item text as a stream that owns them; null, logged, when memory runs out.
BufferInStream* decoded_stream(const char* text, unsigned long* status) {
    unsigned char* bytes = nullptr;
    uint32_t length = 0;
    base64_std_decode(text, static_cast<uint32_t>(std::strlen(text)), &bytes, &length);
    // The true hands the decoded bytes to the stream, which then frees them; they must not be
    // freed separately after this succeeds.
    auto* in = bytes != nullptr ? new (std::nothrow) BufferInStream(
                                      reinterpret_cast<const char*>(bytes), length, true)
                                : nullptr;
    if (in == nullptr) {
        // Reached with bytes still allocated when only the stream could not be created; with no
        // bytes, free does nothing.
        free(bytes);
        VXSES_LOG_NO_MEMORY();
        *status = VX_SESSDATA_NO_MEMORY;
    }
    return in;
}

}  // namespace

void VXHTTPRequestSessionData::deserialize(const char* text, unsigned long* status) {
    *status = 0;
    clear();
    if (text == nullptr) {
        return;
    }
    // A null stream means the status is already set and the failure logged, so returning is
    // enough.
    BufferInStream* in = decoded_stream(text, status);
    if (in == nullptr) {
        return;
    }
    auto* request = new (std::nothrow) HTTPRequest();
    if (request == nullptr) {
        delete in;
        VXSES_LOG_NO_MEMORY();
        *status = VX_SESSDATA_NO_MEMORY;
        return;
    }
    // Parsing goes into a separate request under the head limit of 65536. Only a complete parse
    // reaches m_request, so a bad text leaves the session without a cached request instead of with
    // half of one.
    HTTPParser parser(VX_SESSDATA_HEAD_LIMIT);
    uint32_t st = parser.parseRequest(in, request, 0);
    delete in;
    if (st != 0) {
        delete request;
        *status = st;
        return;
    }
    // The head carries no body: the body item holds it.
    request->clearMessageBody();
    m_request = request;
}

// --- cached request body

VXBufferSessionData::VXBufferSessionData(VXSessionDataTable* table, uint32_t index,
                                         VXSessionDataPriority priority, BufferInStream*& stream)
    : VXSessionData(table, index, priority), m_stream(stream) {}

void VXBufferSessionData::clear() {
    delete m_stream;
    m_stream = nullptr;
}

void VXBufferSessionData::serialize(const char** text, unsigned long* status) {
    *status = 0;
    *text = nullptr;
    if (m_stream != nullptr) {
        // The whole buffer of the stream is encoded and the stream stays with its owner, so
        // serializing does not use up the body.
        if (!encode(m_stream->getBuffer(), m_stream->getLength(), &m_text)) {
            VXSES_LOG_NO_MEMORY();
            *status = VX_SESSDATA_NO_MEMORY;
            m_text.clear();
            return;
        }
        *text = m_text.c_str();
    } else if (!m_text.empty()) {
        *text = m_text.c_str();
    }
}

void VXBufferSessionData::deserialize(const char* text, unsigned long* status) {
    *status = 0;
    clear();
    if (text == nullptr) {
        return;
    }
    // On failure this stores null and the helper has set the status, so no further check is
    // needed.
    m_stream = decoded_stream(text, status);
}

// --- session format version

VXSessionFormatSessionData::VXSessionFormatSessionData(VXSessionDataTable* table, uint32_t index,
                                                       VXSessionDataPriority priority)
    : VXULongSessionData(table, index, priority, m_version) {}

// The base class reads the number into m_version, and this adds the upper bound. A text of "1"
// passes, while "2" is reported as VX_SESSDATA_VERSION.
void VXSessionFormatSessionData::deserialize(const char* text, unsigned long* status) {
    VXULongSessionData::deserialize(text, status);
    // The status comes first: after a failed read m_version says nothing about the text.
    if (*status == 0 && m_version > 1) {
        VXSES_LOG_WNS(VX_SESSDATA_VERSION);
        *status = VX_SESSDATA_VERSION;
    }
}
