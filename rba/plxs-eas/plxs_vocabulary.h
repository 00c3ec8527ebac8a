// The fixed texts of the risk-based service's vocabulary that the XACML request and the SOAP
// stub use: the hosts of the audit, policy-distribution and service-action URIs, and the
// object identifier that stands for "secAuthority" in X.500 forms of registry ids (README.md).
#pragma once

namespace plxs_vocabulary {

// Subject attributes of the requesting machine.
inline constexpr char kComponentIdType[] = "http://audit.plexor.orvane.example/audit/componentIdType";
inline constexpr char kComponentType[] = "http://audit.plexor.orvane.example/audit/componentType";
inline constexpr char kComponent[] = "http://audit.plexor.orvane.example/audit/component";
inline constexpr char kExecutionEnvironment[] =
    "http://audit.plexor.orvane.example/audit/executionEnvironment";
// Issuer of the ContextId attribute.
inline constexpr char kPolicyIssuer[] = "http://policy.plexor.orvane.example/policy/distribution";
// The SOAPAction of EvaluateXACML unless the stub already carries one.
inline constexpr char kXacmlAction[] = "http://service.plexor.orvane.example/plxs/AuthzService/XACML";
// Replaces "secAuthority" in the X.500 form of registry and group ids (an arc of the example
// enterprise number 32473).
inline constexpr char kSecAuthorityOid[] = "1.3.6.1.4.1.32473.1.1";

inline constexpr char kXacmlContextNs[] = "urn:oasis:names:tc:xacml:2.0:context:schema:os";
inline constexpr char kTransIdAttribute[] =
    "urn:orvane:security:authentication:obligation.transactionId";

}  // namespace plxs_vocabulary
