// The daemon's own kinds of session data: the credential (as its PAC), an authentication
// type (as its method name), a cached request head and body (base64) and the session format
// version. Each binds to a field its owner, the session's cache entry, keeps.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/session/vx_session_data.h"

class HTTPRequest;
class BufferInStream;

inline constexpr unsigned long VX_SESSDATA_AZN_FAILED = 0x38ad50ca;     // NTXKQ0202E
inline constexpr unsigned long VX_SESSDATA_VERSION = 0x38b9a42e;        // NTXNS1070E
inline constexpr unsigned long VX_SESSDATA_NO_MEMORY = 0x38cf0096;      // NTXWA0150E
inline constexpr uint64_t VX_SESSDATA_HEAD_LIMIT = 65536;               // parser limit of a head

// Whether no credential can be sealed into a PAC for want of a PAC key; when so, the setting
// or the file that is missing ([ksauthzn] pac-key-file) is logged.
bool vx_pac_key_missing();

// What the credential item needs of its owner.
class VXCredsHolder {
  public:
    virtual ~VXCredsHolder() = default;
    // The credential, not copied; AZN_C_INVALID_HANDLE for none.
    virtual azn_creds_h_t getCredsNoCopy() const = 0;
    // Takes the credential (none: drops the one held).
    virtual void setCredsNoCopy(azn_creds_h_t creds) = 0;
};

class VXCredsSessionData : public VXSessionData {
  public:
    VXCredsSessionData(VXSessionDataTable* table, uint32_t index, VXSessionDataPriority priority,
                       VXCredsHolder* holder);
    ~VXCredsSessionData() override;
    void clear() override;
    void deserialize(const char* text, unsigned long* status) override;
    void serialize(const char** text, unsigned long* status) override;
    void serializeDone() override;

  private:
    VXCredsHolder* m_holder;
    azn_buffer_t m_pac = nullptr;
};

class VXAuthTypeSessionData : public VXSessionData {
  public:
    VXAuthTypeSessionData(VXSessionDataTable* table, uint32_t index,
                          VXSessionDataPriority priority, int32_t& type);
    void clear() override { m_type = 0; }
    void deserialize(const char* text, unsigned long* status) override;
    void serialize(const char** text, unsigned long* status) override;

  private:
    int32_t& m_type;
};

// The head of a cached request. The credentials a client sent ("authorization",
// "proxy-authorization") never leave the daemon: they are left out of the text.
class VXHTTPRequestSessionData : public VXSessionData {
  public:
    VXHTTPRequestSessionData(VXSessionDataTable* table, uint32_t index,
                             VXSessionDataPriority priority, HTTPRequest*& request);
    void clear() override;
    void deserialize(const char* text, unsigned long* status) override;
    void serialize(const char** text, unsigned long* status) override;
    void serializeDone() override { m_text.clear(); }

  private:
    HTTPRequest*& m_request;
    std::string m_text;
};

class VXBufferSessionData : public VXSessionData {
  public:
    VXBufferSessionData(VXSessionDataTable* table, uint32_t index, VXSessionDataPriority priority,
                        BufferInStream*& stream);
    void clear() override;
    void deserialize(const char* text, unsigned long* status) override;
    void serialize(const char** text, unsigned long* status) override;
    void serializeDone() override { m_text.clear(); }

  private:
    BufferInStream*& m_stream;
    std::string m_text;
};

// Version 1 of the entry's items; a session written by a newer format is refused.
class VXSessionFormatSessionData : public VXULongSessionData {
  public:
    VXSessionFormatSessionData(VXSessionDataTable* table, uint32_t index,
                               VXSessionDataPriority priority);
    void clear() override {}
    void deserialize(const char* text, unsigned long* status) override;
    uint32_t getVersion() const { return m_version; }

  private:
    uint32_t m_version = 1;
};
