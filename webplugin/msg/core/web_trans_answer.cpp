/*
 * Turns command and response-code numbers into their name texts and reads a received answer one
 * command at a time. GTWWebTransAnswerIter::unmarshal must run first: it keeps the caller's
 * iterator and reads the head. Each call of next() then moves to one command element, and
 * getCmdID, getCmdData and getRawCmdData refer to that element until the following call.
 */
#include "webplugin/msg/core/web_trans_answer.h"

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"

namespace {

struct NameText {
    const char* text;
    int32_t length;
};
// The length leaves out the closing zero byte: "gtw_continue" gives 12.
#define GTW_NAME(t) {t, sizeof(t) - 1}

// The position is the command number, so the ten "unassigned" texts must stay: they fill 10 to 19
// and put gtw_rsp_add_header at 21.
const NameText kCmdNames[gtw_max_proxy_rsp_cmd] = {
    GTW_NAME("gtw_req_add_header"), GTW_NAME("gtw_req_set_header"),
    GTW_NAME("gtw_req_remove_header"), GTW_NAME("gtw_req_set_method"),
    GTW_NAME("gtw_req_set_uri"), GTW_NAME("gtw_req_set_version"),
    GTW_NAME("gtw_req_set_query"), GTW_NAME("gtw_req_set_body"),
    GTW_NAME("gtw_req_set_web_log_user"), GTW_NAME("gtw_req_get_body"),
    GTW_NAME("unassigned"), GTW_NAME("unassigned"), GTW_NAME("unassigned"),
    GTW_NAME("unassigned"), GTW_NAME("unassigned"), GTW_NAME("unassigned"),
    GTW_NAME("unassigned"), GTW_NAME("unassigned"), GTW_NAME("unassigned"),
    GTW_NAME("unassigned"), GTW_NAME("gtw_first_response_code"),
    GTW_NAME("gtw_rsp_add_header"), GTW_NAME("gtw_rsp_set_header"),
    GTW_NAME("gtw_rsp_remove_header"), GTW_NAME("gtw_rsp_set_response_code"),
    GTW_NAME("gtw_rsp_set_body"), GTW_NAME("gtw_rsp_set_body_from_file"),
    GTW_NAME("gtw_rsp_remove_cookie"), GTW_NAME("gtw_rsp_set_content_type"),
    GTW_NAME("gtw_rsp_req_client_cert"), GTW_NAME("gtw_rsp_set_keep_alive"),
    GTW_NAME("gtw_rsp_set_trace_level"), GTW_NAME("gtw_rsp_clear_existing_body"),
    GTW_NAME("gtw_rsp_req_wsa"), GTW_NAME("gtw_rsp_capture_rsp"),
    GTW_NAME("gtw_rsp_begin_new_rsp"), GTW_NAME("gtw_rsp_set_body_to_default"),
    GTW_NAME("gtw_rsp_set_response_sub_code"), GTW_NAME("gtw_rsp_urc_version"),
};
const NameText kCodeNames[gtw_max_proxy_rsp_code] = {
    GTW_NAME("gtw_severe_error"),
    GTW_NAME("gtw_continue"),
    GTW_NAME("gtw_continue_uninteresting"),
    GTW_NAME("gtw_send_rsp_to_client"),
    GTW_NAME("gtw_send_default_rsp_to_client"),
    GTW_NAME("gtw_require_more_body_data"),
};
#undef GTW_NAME

}  // namespace

uint32_t GTWWebTransAnswerBase::getCmdName(int cmdID, GTWStringRef* name) {
    GTW_ASSERT(cmdID >= 0 && cmdID < gtw_max_proxy_rsp_cmd);
    name->set(kCmdNames[cmdID].text, kCmdNames[cmdID].length, true);
    return 0;
}

uint32_t GTWWebTransAnswerBase::getRspCodeName(int code, GTWStringRef* name) {
    GTW_ASSERT(code >= 0 && code < gtw_max_proxy_rsp_code);
    name->set(kCodeNames[code].text, kCodeNames[code].length, true);
    return 0;
}

uint32_t GTWWebTransAnswerIter::unmarshal(GTWSharedMemIterator& iterator, void*) {
    // Only the address is kept, so the iterator must outlive the calls of next().
    m_iterator = &iterator;
    int32_t length = 0;
    void* payload = nullptr;
    if (uint32_t st = gtw_msg_next_element(iterator, &length, &payload))
        return st;
    // The cursor carries on from the response code to the command count, which lies behind it in
    // the same element.
    int32_t cursor = 0;
    const char* p = static_cast<const char*>(payload);
    if (uint32_t st = gtw_msg_read_from(p, length, &cursor, m_rspCode))
        return st;
    return gtw_msg_read_from(p, length, &cursor, m_numCmds);
}

bool GTWWebTransAnswerIter::next() {
    if (m_iterator == nullptr || !m_iterator->hasMoreElements())
        return false;
    int32_t length = 0;
    void* payload = nullptr;
    // An element needs at least the four bytes of its command number; a shorter one ends the
    // reading like the end of the list.
    if (m_iterator->getNextElement(&length, &payload) != 0 || length < 4)
        return false;
    m_cmdID.unmarshal(static_cast<const int32_t*>(payload), length);
    // The data is what follows the number: an element of 12 bytes leaves 8, one of 4 bytes leaves
    // none.
    m_cmdData.set(static_cast<const unsigned char*>(payload) + 4, length - 4);
    return true;
}

uint32_t GTWWebTransAnswerIter::getCmdData(GTWProxyIFMsgData* item) {
    int32_t length = m_cmdData.getLen();
    int32_t used = item->unmarshal(reinterpret_cast<const int32_t*>(m_cmdData.getData()), length);
    // A negative result means that the item could not be read from the data; a count of zero or
    // more is a success.
    return used < 0 ? GTW_S_IF_UNMARSHAL : GTW_S_OK;
}

uint32_t GTWWebTransAnswerIter::getRawCmdData(GTWBuffer* raw) {
    raw->set(m_cmdData);
    return 0;
}
