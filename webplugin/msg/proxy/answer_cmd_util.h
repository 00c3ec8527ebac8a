// Appends one command of each data form to a web-transaction answer, for the tests and seed
// tools that write answers as the server does.
#pragma once

#include <string>

#include "webplugin/msg/proxy/answer_marshallers.h"

inline uint32_t gtw_cmd_str(GTWWebTransAnswerMarshaller& a, gtw_proxy_rsp_cmds_e c, const char* s) {
    GTWProxyIFMsgString i;
    i.set(GTWStringRef(s));
    return a.addCmd(c, &i);
}
inline uint32_t gtw_cmd_nv(GTWWebTransAnswerMarshaller& a, gtw_proxy_rsp_cmds_e c, const char* n,
                           const char* v) {
    GTWProxyIFMsgNameValue i;
    i.set(GTWStringRef(n), GTWStringRef(v));
    return a.addCmd(c, &i);
}
inline uint32_t gtw_cmd_int(GTWWebTransAnswerMarshaller& a, gtw_proxy_rsp_cmds_e c, int v) {
    GTWProxyIFMsgInt i(v);
    return a.addCmd(c, &i);
}
inline uint32_t gtw_cmd_buf(GTWWebTransAnswerMarshaller& a, gtw_proxy_rsp_cmds_e c,
                            const std::string& b) {
    GTWProxyIFMsgBuffer i;
    i.set(GTWBuffer(b.data(), static_cast<int32_t>(b.size())));
    return a.addCmd(c, &i);
}
