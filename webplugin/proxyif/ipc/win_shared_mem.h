// GTWWinSharedMem: a named shared-memory segment of the channel. The server creates it (the
// name must not exist) and removes it with destroy; other processes attach to it and detach.
// The mapping begins with a 12-byte GTWSegmentHead; the data area follows it.
#pragma once

#include "webplugin/core/buffers/string_ref.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/proxyif/ipc/win_ipc_helper.h"

class GTWWinSharedMem : public GTWSharedMem {
  public:
    GTWWinSharedMem() = default;
    GTWWinSharedMem(const GTWWinSharedMem&) = delete;
    GTWWinSharedMem& operator=(const GTWWinSharedMem&) = delete;
    ~GTWWinSharedMem() override;

    // 0x35F02209 when the name exists already.
    uint32_t create(const char* name, int32_t project, int32_t size) override;
    uint32_t attach(int32_t id) override;
    // 0x35F0220B when there is no such segment, 0x35F02214 when its head is not ours.
    uint32_t attach(const char* name, int32_t project) override;
    uint32_t detach() override;
    // Detaches and removes the segment's name (the server's part); the memory lives on in
    // the processes that still have it attached.
    uint32_t destroy() override;

    // The access of the segments this object creates (a ko_security; null: owner-only).
    void setSecurityDescriptor(void* descriptor) { m_securityDescriptor = descriptor; }
    void* getSecurityDescriptor() const { return m_securityDescriptor; }
    GTWIPCHandle getHandle() const { return m_mapping; }
    const char* getName() const { return m_name.getData(); }

    // Bytes mapped for a data size (the head plus the data rounded up to 12, in pages).
    static size_t mappingSize(int32_t size);

  private:
    GTWString m_name;
    GTWIPCHandle m_mapping = nullptr;
    void* m_securityDescriptor = nullptr;
};
