// The HTTP message body stream.
#include "reverseproxy/daemon/http/protocol/http_msg_body.h"

#include <new>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/peek_in_stream.h"
#include "reverseproxy/datastreams/stream_status.h"

namespace {
constexpr uint32_t kBodyTooShort = 0x38cf043d;
}  // namespace

HTTPMsgBody::HTTPMsgBody(uint8_t peekBuffered) : m_peekBuffered(peekBuffered) {}

namespace {

// A wrapper parked for reuse is ended as deleting it would end it (the source it owns and its
// look-ahead go) and started again over the next message's source in the same storage: one
// destruction and one construction a message, and the allocation stays. The kind is known: no
// virtual call. end returns the object's storage, taken while the object still lives.
template <class Wrapper>
void* end(PeekInStream* wrapper) {
    auto* w = static_cast<Wrapper*>(wrapper);
    w->Wrapper::~Wrapper();
    return w;
}

template <class Wrapper>
void start(void* room, InByteStream* source, bool deleteSource, uint64_t peekSize) {
    new (room) Wrapper(source, deleteSource, peekSize);
}

// A wrapper in new storage, for a body's first message or one whose kind changed: out of the
// way of setStream's common path. False when the wrapper was made but could not be kept: it
// is deleted, and with it the source it was given.
[[gnu::noinline]] bool make_wrapper(std::shared_ptr<PeekInStream>& wrapper, InByteStream* source,
                                    bool deleteSource, uint64_t peekSize, bool chunked) {
    PeekInStream* made = chunked ? new (std::nothrow)
                                       PeekInChunkedStream(source, deleteSource, peekSize)
                                 : new (std::nothrow) PeekInStream(source, deleteSource, peekSize);
    if (made != nullptr) {
        try {
            wrapper.reset(made);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

}  // namespace

HTTPMsgBody::~HTTPMsgBody() {
    dropWrapper();
    if (m_spare != nullptr) {
        // The parked wrapper's life has ended: it is started again, empty, so that its last
        // reference deletes a whole object.
        if (m_spareChunked) {
            start<PeekInChunkedStream>(m_spareRoom, nullptr, false, 0);
        } else {
            start<PeekInStream>(m_spareRoom, nullptr, false, 0);
        }
    }
}

void HTTPMsgBody::releaseWrapper() {
    // A wrapper a copy still reads is only let go: the copy's reference keeps it whole.
    // Every wrapper is one setStream made, and m_chunked tells its kind (setStream sets both,
    // copyFrom takes both from the same body).
    if (m_ownsWrapper && m_spare == nullptr && m_wrapper.use_count() == 1) {
        m_spareRoom = m_chunked ? end<PeekInChunkedStream>(m_wrapper.get())
                                : end<PeekInStream>(m_wrapper.get());
        m_spare.swap(m_wrapper);  // m_spare was empty: nothing to release
        m_spareChunked = m_chunked;
    }
    m_wrapper.reset();
}

void HTTPMsgBody::setStream(InByteStream* source, uint8_t deleteSource, uint8_t chunked) {
    dropWrapper();
    uint64_t peekSize = 0;
    if (m_peekBuffered) {
        int64_t setting =
            vx_cfg.server_request_body_max_read > 0 ? vx_cfg.server_request_body_max_read : 0;
        peekSize = static_cast<uint64_t>(setting);
        if (m_lengthKnown && m_contentLength < peekSize) {
            peekSize = m_contentLength;
        }
    }
    if (m_spare != nullptr && m_spareChunked == (chunked == 1 ? 1 : 0)) {
        // A new wrapper where the parked one ended: m_spare's pointer is to it.
        if (chunked == 1) {
            start<PeekInChunkedStream>(m_spareRoom, source, deleteSource != 0, peekSize);
        } else {
            start<PeekInStream>(m_spareRoom, source, deleteSource != 0, peekSize);
        }
        m_spareRoom = nullptr;
        m_wrapper.swap(m_spare);  // dropWrapper left m_wrapper empty
    } else if (!make_wrapper(m_wrapper, source, deleteSource != 0, peekSize, chunked == 1)) {
        return;
    }
    if (m_wrapper == nullptr) {
        if (deleteSource) {
            delete source;
        }
        return;
    }
    m_ownsWrapper = 1;
    m_numRead = 0;
    m_chunked = chunked == 1 ? 1 : 0;
    m_wrapper->setStreaming(m_peekStreaming != 0);
}

uint32_t HTTPMsgBody::counted(uint32_t status, uint64_t got) {
    if (status != 0) {
        return status;
    }
    if (!m_lengthKnown || got > 0) {
        m_numRead += got;
        return 0;
    }
    return kBodyTooShort;
}

uint32_t HTTPMsgBody::doRead(char* buf, uint64_t size, uint64_t* len) {
    *len = 0;
    if (m_lengthKnown && m_numRead >= m_contentLength) {
        return 0;
    }
    if (m_wrapper == nullptr) {
        return m_lengthKnown ? kBodyTooShort : 0;
    }
    if (m_lengthKnown && size > m_contentLength - m_numRead) {
        size = m_contentLength - m_numRead;
    }
    uint32_t status = m_wrapper->doRead(buf, size, len);
    return counted(status, *len);
}

uint32_t HTTPMsgBody::doRead(const char** data, uint64_t* len) {
    *len = 0;
    if (m_lengthKnown && m_numRead >= m_contentLength) {
        return 0;
    }
    if (m_wrapper == nullptr) {
        return m_lengthKnown ? kBodyTooShort : 0;
    }
    uint32_t status = m_wrapper->doRead(data, len);
    return counted(status, *len);
}

bool HTTPMsgBody::rewindInput(int64_t count) {
    if (m_numRead == 0) {
        return true;
    }
    if (count == 0) {
        count = static_cast<int64_t>(m_numRead);
    }
    if (m_wrapper != nullptr && count > 0 && static_cast<uint64_t>(count) <= m_numRead &&
        m_wrapper->rewindInput(count)) {
        m_numRead -= static_cast<uint64_t>(count);
        return true;
    }
    return false;
}

uint32_t HTTPMsgBody::closeInput() {
    dropWrapper();
    return 0;
}

uint32_t HTTPMsgBody::IOCtlInput(IOCtlActions action, void* arg) {
    if (m_wrapper == nullptr) {
        return 0;
    }
    uint32_t st = m_wrapper->IOCtlInput(action, arg);
    return st == kswstatus::kNotSupported ? 0 : st;
}

uint32_t HTTPMsgBody::getIOCtlInput(IOCtlActions action, void** result) {
    *result = nullptr;
    if (m_wrapper == nullptr) {
        return 0;
    }
    uint32_t st = m_wrapper->getIOCtlInput(action, result);
    return st == kswstatus::kNotSupported ? 0 : st;
}

void HTTPMsgBody::getBufferedData(char* dst, uint64_t max, uint64_t* got) {
    *got = 0;
    if (m_wrapper != nullptr) {
        m_wrapper->getBufferedData(dst, max, got);
    }
}

void HTTPMsgBody::deleteRealStream(uint8_t on) {
    if (m_wrapper != nullptr) {
        m_ownsWrapper = on ? 1 : 0;
    }
}

uint8_t HTTPMsgBody::willDeleteStream() const {
    return m_wrapper != nullptr && m_wrapper->willDeleteStream() ? 1 : 0;
}

void HTTPMsgBody::deleteStream(uint8_t on) {
    if (m_wrapper != nullptr) {
        m_wrapper->deleteStream(on != 0);
    }
}

void HTTPMsgBody::setPeekStreaming(uint8_t on) {
    m_peekStreaming = on ? 1 : 0;
    if (m_wrapper != nullptr) {
        m_wrapper->setStreaming(on != 0);
    }
}

uint32_t HTTPMsgBody::peekBody(const char** data, uint64_t* len, bool* complete) {
    *data = nullptr;
    *len = 0;
    *complete = false;
    if (m_wrapper == nullptr) {
        *complete = m_lengthKnown && m_contentLength == 0;
        return 0;
    }
    uint32_t st = m_wrapper->peekFirstBytes(data, len);
    if (st != 0) {
        return st;
    }
    if (m_lengthKnown) {
        *complete = *len == m_contentLength;
    } else if (m_chunked) {
        *complete = m_wrapper->completeStreamInBuffer();
    } else {
        *complete = *len != m_wrapper->maxPeekSize();
    }
    return 0;
}

uint32_t HTTPMsgBody::peekDechunkedBody(const char** data, uint64_t* len, bool* complete) {
    void* flag = nullptr;
    getIOCtlInput(IOCTL_CHUNKED, &flag);
    if (flag == nullptr || *static_cast<uint8_t*>(flag) != 0) {
        return peekBody(data, len, complete);
    }
    uint8_t on = 1;
    IOCtlInput(IOCTL_CHUNKED, &on);
    uint32_t st = peekBody(data, len, complete);
    uint8_t off = 0;
    IOCtlInput(IOCTL_CHUNKED, &off);
    return st;
}

void HTTPMsgBody::copyFrom(const HTTPMsgBody* other) {
    if (other == this || other == nullptr) {
        return;
    }
    std::shared_ptr<PeekInStream> shared = other->m_wrapper;
    dropWrapper();
    m_wrapper = std::move(shared);
    m_ownsWrapper = 0;
    m_peekBuffered = other->m_peekBuffered;
    m_lengthKnown = other->m_lengthKnown;
    m_contentLength = other->m_lengthKnown ? other->m_contentLength : 0;
    m_chunked = other->m_chunked;
    m_numRead = other->m_numRead;
    m_peekStreaming = other->m_peekStreaming;
}

void HTTPMsgBody::clear() {
    dropWrapper();
    m_lengthKnown = 0;
    m_numRead = 0;
    m_contentLength = 0;
    m_chunked = 0;
    m_peekStreaming = 0;
}
