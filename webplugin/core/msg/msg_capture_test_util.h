// Test helper: collects the messages written through gtwmsg_log while it lives.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "webplugin/core/msg/msg_log.h"

struct GTWCapturedMsg {
    uint32_t subcomponent;
    uint32_t attributes;
    uint32_t code;
    std::string text;
};

// The constructor installs write as the process-wide writer and the destructor puts back the
// writer and context it displaced, so nested captures must end in reverse order. While one is
// installed, messages reach neither standard error nor the serviceability routing.
class GTWMsgCapture {
  public:
    GTWMsgCapture() { previous_ = gtwmsg_set_writer(&GTWMsgCapture::write, this, &previousCtx_); }
    ~GTWMsgCapture() { gtwmsg_set_writer(previous_, previousCtx_); }
    std::vector<GTWCapturedMsg> messages() {
        std::lock_guard<std::mutex> g(lock_);
        return messages_;
    }
    size_t count(uint32_t code) {
        std::lock_guard<std::mutex> g(lock_);
        size_t n = 0;
        for (auto& m : messages_)
            n += m.code == code;
        return n;
    }
    // The result points into messages_, so it holds only until the next captured message, which
    // may move the elements; messages() returns a copy instead.
    const GTWCapturedMsg* find(uint32_t code) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& m : messages_)
            if (m.code == code)
                return &m;
        return nullptr;
    }

  private:
    // Static because gtwmsg_writer_fn is a plain function pointer; ctx carries the object.
    static void write(void* ctx, const char*, int, uint32_t sub, uint32_t attr, uint32_t code,
                      const char* text) {
        auto* self = static_cast<GTWMsgCapture*>(ctx);
        std::lock_guard<std::mutex> g(self->lock_);
        self->messages_.push_back({sub, attr, code, text});
    }
    std::mutex lock_;
    std::vector<GTWCapturedMsg> messages_;
    gtwmsg_writer_fn previous_ = nullptr;
    void* previousCtx_ = nullptr;
};
