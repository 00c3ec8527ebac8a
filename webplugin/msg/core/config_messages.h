// The configuration question (type 2: one element holding the kind asked for) and the base of
// the configuration answer (type 4: a head counting the typed items, then typed items, each an
// element of the kind and one data item, optionally followed by plain items of one data item).
// The server's writer is GTWConfigAnswerMarshaller (webplugin/msg/proxy).
#pragma once

#include "webplugin/msg/core/proxy_if_message.h"

class GTWConfigQuestion : public GTWProxyIFMessage {
  public:
    GTWConfigQuestion() = default;
    explicit GTWConfigQuestion(int kind) : m_kind(kind) {}
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;
    int getType() const override { return GTW_MSG_CONFIG_QUESTION; }
    int getKind() const { return m_kind.get(); }
    void setKind(int kind) { m_kind.set(kind); }

  private:
    GTWProxyIFMsgInt m_kind;
};

class GTWConfigAnswerBase : public GTWProxyIFMessage {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    uint32_t unmarshal(GTWSharedMemIterator&, void*) override { return 0; }
    uint32_t marshal(GTWSharedMemAllocator&) override { return 0; }
    int getType() const override { return GTW_MSG_CONFIG_ANSWER; }
    int getCount() const { return m_count.get(); }

  protected:
    GTWProxyIFMsgInt m_count;
};

// The captured-response question (type 5): the raw response, the virtual-host id, the
// session id and the security value, one element each.
class GTWWebRspQuestion : public GTWProxyIFMessage {
  public:
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;
    int getType() const override { return GTW_MSG_CAPTURED_RESPONSE; }
    uint32_t getRawResponse(GTWBuffer* raw) const;
    uint32_t getVHostID(GTWStringRef* id) const;
    uint32_t getSessionID(GTWStringRef* id) const;
    uint32_t getSecurity(int* secure) const;
    void setRawResponse(const GTWBuffer& raw) { m_raw.set(raw); }
    void setVHostID(const GTWStringRef& id) { m_vhost.set(id); }
    void setSessionID(const GTWStringRef& id) { m_session.set(id); }
    void setSecurity(int secure) { m_secure.set(secure); }

  private:
    GTWProxyIFMsgBuffer m_raw;
    GTWProxyIFMsgString m_vhost;
    GTWProxyIFMsgString m_session;
    GTWProxyIFMsgInt m_secure;
};

class GTWEpochVersion;

// The cache-version question (type 6): one element holding the 20-byte version.
class GTWURCVersionQuestion : public GTWProxyIFMessage {
  public:
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;
    int getType() const override { return GTW_MSG_URC_VERSION_QUESTION; }
    // 0x35F02035, the version untouched, when the question's version is not 20 bytes.
    uint32_t getVersion(GTWEpochVersion* version) const;
    void setVersion(const unsigned char* bytes, int32_t length) {
        m_version.set(GTWBuffer(bytes, length));
    }

  private:
    GTWProxyIFMsgBuffer m_version;
};

class GTWConfigQuestionFactory : public GTWProxyIFMsgFactory {
  public:
    int getType() const override { return GTW_MSG_CONFIG_QUESTION; }
    uint32_t createMsg(GTWProxyIFMessage** message) override;
};
class GTWWebRspQuestionFactory : public GTWProxyIFMsgFactory {
  public:
    int getType() const override { return GTW_MSG_CAPTURED_RESPONSE; }
    uint32_t createMsg(GTWProxyIFMessage** message) override;
};
class GTWURCVersionQuestionFactory : public GTWProxyIFMsgFactory {
  public:
    int getType() const override { return GTW_MSG_URC_VERSION_QUESTION; }
    uint32_t createMsg(GTWProxyIFMessage** message) override;
};
