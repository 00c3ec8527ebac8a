// The WS-Trust 1.3 messages of the federated client: a batch issue request (one
// RequestSecurityToken per token wanted, inside a RequestSecurityTokenCollection) and the
// reading of the RequestSecurityTokenResponseCollection answer into token records. Answers come
// from the network: every token text is checked to be one a header or cookie can carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webruntime/nexosso/vrwnexosso.h"

struct VRWSOAPNode;

inline constexpr char VRW_NEXOSSO_WST_NS[] = "http://docs.oasis-open.org/ws-sx/ws-trust/200512";
inline constexpr char VRW_NEXOSSO_WSSE_NS[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr char VRW_NEXOSSO_WSU_NS[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr char VRW_NEXOSSO_ISSUE_ACTION[] =
    "http://docs.oasis-open.org/ws-sx/ws-trust/200512/RST/Issue";
inline constexpr char VRW_NEXOSSO_RSTC[] = "RequestSecurityTokenCollection";
inline constexpr char VRW_NEXOSSO_RSTRC[] = "RequestSecurityTokenResponseCollection";

// The longest token text accepted.
inline constexpr size_t VRW_NEXOSSO_MAX_TOKEN = 64 * 1024;

struct VRWNexoIssueRequest {
    std::string tokenType;
    std::string appliesTo;  // empty: no AppliesTo
    std::string user;       // the principal the tokens are issued on behalf of
    uint32_t count = 1;
};

// The children of the RequestSecurityTokenCollection element (WS-Trust elements under the
// SOAP layer's writer prefix, which the operation element binds to the WS-Trust namespace).
std::string vrwnexosso_issue_xml(const VRWNexoIssueRequest& request);

// An xsd:dateTime ("2026-12-28T18:00:00Z", optional fraction, "Z", "+hh:mm" or no zone for
// UTC) as seconds since the epoch; false when it is not one.
bool vrwnexosso_parse_datetime(std::string_view text, int64_t* seconds);

// Fills up to count records from the response collection element, in order; a response whose
// token or expiry is unusable is skipped. VRW_NEXOSSO_OK when at least one token was taken,
// else VRW_NEXOSSO_E_ANSWER with every record cleared and the reason in *why.
int vrwnexosso_collect_tokens(const VRWSOAPNode* collection, vrw_nexosso_token* tokens,
                              uint32_t count, std::string* why);

// A whole HTTP answer body: a fault gives VRW_NEXOSSO_E_FAULT, anything but a response
// collection VRW_NEXOSSO_E_ANSWER; otherwise as vrwnexosso_collect_tokens.
int vrwnexosso_read_answer(int httpStatus, std::string_view body, vrw_nexosso_token* tokens,
                           uint32_t count, std::string* why);
