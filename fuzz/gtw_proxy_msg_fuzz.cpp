// The server's readers of the proxy interface's messages on a worker buffer written by another
// process: arbitrary bytes as a question of every type and as an answer. The first byte picks
// the message; the rest is the element chain.
#include <cstdint>
#include <cstring>

#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/core/sundry/timer.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/msg/core/web_trans_answer.h"
#include "webplugin/proxyif/framework/request_manager.h"

namespace {

// Copies one input into a memory region, walks it through an iterator and lets one of six readers
// unmarshal it. When a reader accepts the chain, its getters run and most of what they return is
// added to a sum, so lengths and pointers taken from the input are really followed. No field is
// compared with an expected value: a rejected chain simply ends the run. The memory manager set-up
// runs once, ahead of the first reader.
struct Setup {
    Setup() {
        GTWWebReqQuestionUnmarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
    }
};

// Loads each byte the reference claims to hold, so a length that runs past its data becomes a real
// read there.
void touch(const GTWStringRef& s, unsigned* sum) {
    for (int32_t i = 0; i < s.getLen(); ++i)
        *sum += static_cast<unsigned char>(s.getData()[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    // A selector byte is required, and the upper bound keeps size - 1 well inside int32_t.
    if (size < 1 || size > 65536)
        return 0;
    GTWLocalMem mem;
    int32_t n = static_cast<int32_t>(size - 1);
    if (mem.create(nullptr, 0, n) != 0)
        return 0;
    // A one-byte input gives n = 0: the region and the chain are empty, and data + 1 is past the
    // end, so nothing is copied.
    if (n > 0)
        mem.write(0, n, data + 1);
    GTWSharedMemIterator it;
    if (it.initialize(&mem, 0, n) != 0)
        return 0;
    unsigned sum = 0;
    GTWStringRef s;
    // The modulo gives every byte value a message: 0x0B is 11, and 11 % 6 = 5 picks the error
    // message.
    switch (data[0] % 6) {
        case 0: {
            GTWWebReqQuestionUnmarshaller q;
            // The qualified name switches off virtual dispatch, so exactly this class's reader
            // runs.
            if (q.GTWWebReqQuestionUnmarshaller::unmarshal(it, nullptr) == 0) {
                q.getURI(&s);
                touch(s, &sum);
                q.getWSAUser(&s);
                touch(s, &sum);
                // The server and SSL session are read without asking whether the question carried
                // them, so their getters also run on parts that were not set.
                q.getServer().getName(&s);
                touch(s, &sum);
                q.getSSLSession().getCertificate().getSubjectDN(&s);
                touch(s, &sum);
                GTWBuffer id;
                q.getSSLSession().getID(&id);
                for (int32_t i = 0; i < id.getLen(); ++i)
                    sum += id.getData()[i];
                const GTWBufferCursor& raw = q.getHTTPParser();
                for (int32_t i = 0; i < raw.getLen(); ++i)
                    sum += raw.getData()[i];
            }
            break;
        }
        case 1: {
            GTWConfigQuestion q;
            if (q.unmarshal(it, nullptr) == 0)
                sum += static_cast<unsigned>(q.getKind());
            break;
        }
        case 2: {
            GTWWebRspQuestion q;
            if (q.unmarshal(it, nullptr) == 0) {
                q.getSessionID(&s);
                touch(s, &sum);
                GTWBuffer raw;
                q.getRawResponse(&raw);
                for (int32_t i = 0; i < raw.getLen(); ++i)
                    sum += raw.getData()[i];
            }
            break;
        }
        case 3: {
            GTWURCVersionQuestion q;
            GTWEpochVersion v;
            // The short circuit matters: v is read only after both the unmarshalling and
            // getVersion succeeded.
            if (q.unmarshal(it, nullptr) == 0 && q.getVersion(&v) == 0)
                sum += static_cast<unsigned>(v.counter());
            break;
        }
        case 4: {
            GTWWebTransAnswerIter a;
            if (a.unmarshal(it, nullptr) != 0)
                break;
            while (a.next()) {
                GTWProxyIFMsgNameValue nv;
                GTWProxyIFMsgStringList list;
                GTWProxyIFMsgBuffer buf;
                // Each element is offered to all three getCmdData overloads, and the argument type
                // picks the form. A nonzero result means the element was not read in that form, so
                // its object is left alone.
                if (a.getCmdData(&nv) == 0) {
                    touch(nv.getName(), &sum);
                    touch(nv.getValue(), &sum);
                }
                if (a.getCmdData(&list) == 0) {
                    while (const GTWStringRef* e = list.next())
                        touch(*e, &sum);
                }
                if (a.getCmdData(&buf) == 0)
                    sum += static_cast<unsigned>(buf.get().getLen());
            }
            break;
        }
        case 5: {
            GTWErrorMessage e;
            if (e.unmarshal(it, nullptr) == 0)
                sum += e.getStatus();
            break;
        }
    }
    // The result depends on sum, which keeps the loops above from being optimized away as unused
    // reads.
    return sum == 0xFFFFFFFFu ? 1 : 0;
}
