# The risk-based service: the XACML answer reader (a whole SOAP answer through the stub's
# reader, then the Response content through PLXSResponse), and the request writer fed
# arbitrary request values and credential attributes, whose output must always parse.
ks_fuzz(plxs_answer_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plxs/plxs_answer_fuzz.cpp
  LIBS plxseas_core)
ks_fuzz(plxs_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plxs/plxs_request_fuzz.cpp
  LIBS plxseas_core)
