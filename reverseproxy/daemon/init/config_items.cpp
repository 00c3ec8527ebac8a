// The reverse proxy's configuration item tables and their loads.
#include "reverseproxy/daemon/init/config_items.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/init/config_check.h"
#include "reverseproxy/daemon/init/config_derived.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/init/decision_info.h"
#include "reverseproxy/daemon/http/icap/icap_server.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/ksw_lock.h"
#include "webruntime/webcore/stanza.h"

vx_config_settings vx_cfg;
vx_derived_settings vx_derived;

namespace {

constexpr uint32_t kConfigError = 0x38CF0132;  // NTXWA0306E

config_item g_main_items[] = {
    {cfg_text, "icons", "backicon", &vx_cfg.icons_backicon, 0, 1},
    {cfg_text, "icons", "diricon", &vx_cfg.icons_diricon, 0, 1},
    {cfg_text, "icons", "unknownicon", &vx_cfg.icons_unknownicon, 0, 1},
    {cfg_text, "content-mime-types", "deftype", &vx_cfg.content_mime_types_deftype, 0, 1},
    {cfg_stanza, "content-mime-types", nullptr, &vx_cfg.content_mime_types, 0, 1},
    {cfg_switch, "server", "ipv6-support", &vx_cfg.server_ipv6_support, 0, 1},
    {cfg_switch, "server", "chunk-responses", &vx_cfg.server_chunk_responses, 0, 1},
    {cfg_switch, "server", "http", &vx_cfg.server_http, 0, 1},
    {cfg_switch, "server", "https", &vx_cfg.server_https, 0, 1},
    {cfg_switch, "server", "dynurl-allow-large-posts", &vx_cfg.server_dynurl_allow_large_posts, 0, 1},
    {cfg_switch, "server", "pre-410-compatible-tokens", &vx_cfg.server_pre_410_compatible_tokens, 0, 1},
    {cfg_switch, "server", "pre-510-compatible-tokens", &vx_cfg.server_pre_510_compatible_tokens, 0, 1},
    {cfg_switch, "server", "preserve-base-href", &vx_cfg.server_preserve_base_href, 0, 1},
    {cfg_switch, "server", "late-lockout-notification", &vx_cfg.server_late_lockout_notification, 0, 1},
    {cfg_switch, "server", "reject-request-transfer-encodings", &vx_cfg.server_reject_request_transfer_encodings, 0, 1},
    {cfg_switch, "server", "preserve-p3p-policy", &vx_cfg.server_preserve_p3p_policy, 0, 1},
    {cfg_int, "server", "client-connect-timeout", &vx_cfg.server_client_connect_timeout, 0, 1},
    {cfg_int, "server", "worker-threads", &vx_cfg.server_worker_threads, 0, 1},
    {cfg_int, "server", "max-idle-persistent-connections", &vx_cfg.server_max_idle_persistent_connections, 0, 1},
    {cfg_int, "server", "max-client-read", &vx_cfg.server_max_client_read, 0, 1},
    {cfg_int, "server", "request-body-max-read", &vx_cfg.server_request_body_max_read, 0, 1},
    {cfg_int, "server", "request-max-cache", &vx_cfg.server_request_max_cache, 0, 1},
    {cfg_int, "server", "io-buffer-size", &vx_cfg.server_io_buffer_size, 0, 1},
    {cfg_text, "server", "server-root", &vx_cfg.server_server_root, 0, 1},
    {cfg_text, "server", "persistent-con-timeout", &vx_cfg.server_persistent_con_timeout, 0, 1},
    {cfg_text, "server", "ip-support-level", &vx_cfg.server_ip_support_level, 0, 1},
    {cfg_text, "server", "http-port", &vx_cfg.server_http_port, 0, 1},
    {cfg_text, "server", "https-port", &vx_cfg.server_https_port, 0, 1},
    {cfg_text, "server", "server-name", &vx_cfg.server_server_name, 0, 1},
    {cfg_text, "server", "unix-user", &vx_cfg.server_unix_user, 0, 1},
    {cfg_text, "server", "unix-group", &vx_cfg.server_unix_group, 0, 1},
    {cfg_text, "server", "unix-pid-file", &vx_cfg.server_unix_pid_file, 0, 1},
    {cfg_text, "server", "utf8-url-support-enabled", &vx_cfg.server_utf8_url_support_enabled, 0, 1},
    {cfg_text, "server", "utf8-form-support-enabled", &vx_cfg.server_utf8_form_support_enabled, 0, 1},
    {cfg_text, "server", "utf8-qstring-support-enabled", &vx_cfg.server_utf8_qstring_support_enabled, 0, 1},
    {cfg_text, "server", "process-root-requests", &vx_cfg.server_process_root_requests, 0, 1},
    {cfg_switch, "server", "disable-timeout-reduction", &vx_cfg.server_disable_timeout_reduction, 1, 1},
    {cfg_switch, "server", "use-select", &vx_cfg.server_use_select, 1, 1},
    {cfg_switch, "server", "filter-nonhtml-as-xhtml", &vx_cfg.server_filter_nonhtml_as_xhtml, 1, 1},
    {cfg_switch, "server", "use-http-only-cookies", &vx_cfg.server_use_http_only_cookies, 1, 1},
    {cfg_switch, "server", "retain-root-groups", &vx_cfg.server_retain_root_groups, 1, 1},
    {cfg_switch, "server", "cache-host-header", &vx_cfg.server_cache_host_header, 1, 1},
    {cfg_switch, "server", "disable-req-caching", &vx_cfg.server_disable_req_caching, 1, 1},
    {cfg_switch, "server", "reuse-cached-cookies", &vx_cfg.server_reuse_cached_cookies, 1, 1},
    {cfg_switch, "server", "suppress-dynurl-parsing-of-posts", &vx_cfg.server_suppress_dynurl_parsing_of_posts, 1, 1},
    {cfg_switch, "server", "enable-IE6-2GB-downloads", &vx_cfg.server_enable_ie6_2gb_downloads, 1, 1},
    {cfg_switch, "server", "strip-www-authenticate-headers", &vx_cfg.server_strip_www_authenticate_headers, 1, 1},
    {cfg_switch, "server", "allow-unsolicited-logins", &vx_cfg.server_allow_unsolicited_logins, 1, 1},
    {cfg_switch, "server", "double-byte-encoding", &vx_cfg.server_double_byte_encoding, 1, 1},
    {cfg_switch, "server", "decode-query", &vx_cfg.server_decode_query, 1, 1},
    {cfg_switch, "server", "validate-query-as-ga", &vx_cfg.server_validate_query_as_ga, 1, 1},
    {cfg_switch, "server", "slash-before-query-on-redirect", &vx_cfg.server_slash_before_query_on_redirect, 1, 1},
    {cfg_switch, "server", "use-302-for-redirects", &vx_cfg.server_use_302_for_redirects, 1, 1},
    {cfg_switch, "server", "round-trip-test-lcp", &vx_cfg.server_round_trip_test_lcp, 1, 1},
    {cfg_switch, "server", "suppress-server-identity", &vx_cfg.server_suppress_server_identity, 1, 1},
    {cfg_switch, "server", "not-modified-no-entity-headers", &vx_cfg.server_not_modified_no_entity_headers, 1, 1},
    {cfg_switch, "server", "suppress-backend-server-identity", &vx_cfg.server_suppress_backend_server_identity, 1, 1},
    {cfg_switch, "server", "pre-410-cookie-handling", &vx_cfg.server_pre_410_cookie_handling, 1, 1},
    {cfg_switch, "server", "pre-410-cookies-handling", &vx_cfg.server_pre_410_cookies_handling, 1, 1},
    {cfg_switch, "server", "uri-encode-all-fsso-args", &vx_cfg.server_uri_encode_all_fsso_args, 1, 1},
    {cfg_switch, "server", "pre-611-ba-auth-handling", &vx_cfg.server_pre_611_ba_auth_handling, 1, 1},
    {cfg_switch, "server", "preserve-base-href2", &vx_cfg.server_preserve_base_href2, 1, 1},
    {cfg_switch, "server", "disable-IZ13881", &vx_cfg.server_disable_iz13881, 1, 1},
    {cfg_switch, "server", "unalias-directory-traversal-characters", &vx_cfg.server_unalias_directory_traversal_characters, 1, 1},
    {cfg_switch, "server", "allow-unauth-ba-supply", &vx_cfg.server_allow_unauth_ba_supply, 1, 1},
    {cfg_switch, "server", "fix-reauth-authnlevel-macro", &vx_cfg.server_fix_reauth_authnlevel_macro, 1, 1},
    {cfg_switch, "server", "use-existing-username-macro-in-custom-redirects", &vx_cfg.server_use_existing_username_macro_in_custom_redirects, 1, 1},
    {cfg_switch, "server", "authorize-jct-point-reqs", &vx_cfg.server_authorize_jct_point_reqs, 1, 1},
    {cfg_switch, "server", "azn-rule-allow-large-posts", &vx_cfg.server_azn_rule_allow_large_posts, 1, 1},
    {cfg_switch, "server", "azn-rule-allow-unquoted-xml", &vx_cfg.server_azn_rule_allow_unquoted_xml, 1, 1},
    {cfg_switch, "server", "azn-rule-allow-malformed-args", &vx_cfg.server_azn_rule_allow_malformed_args, 1, 1},
    {cfg_switch, "server", "internalerror-for-serviceunavailable", &vx_cfg.server_internalerror_for_serviceunavailable, 1, 1},
    {cfg_switch, "server", "strict-content-length-parsing", &vx_cfg.server_strict_content_length_parsing, 1, 1},
    {cfg_switch, "server", "redirect-using-relative", &vx_cfg.server_redirect_using_relative, 1, 1},
    {cfg_switch, "server", "trailing-slash-redirect-using-relative", &vx_cfg.server_trailing_slash_redirect_using_relative, 1, 1},
    {cfg_switch, "server", "trailing-slash-redirect-return-301", &vx_cfg.server_trailing_slash_redirect_return_301, 1, 1},
    {cfg_switch, "server", "reject-invalid-host-header", &vx_cfg.server_reject_invalid_host_header, 1, 1},
    {cfg_switch, "server", "fix-location-header-for-http10", &vx_cfg.server_fix_location_header_for_http10, 1, 1},
    {cfg_switch, "server", "allow-shift-jis-chars", &vx_cfg.server_allow_shift_jis_chars, 1, 1},
    {cfg_switch, "server", "disable-IV17333", &vx_cfg.server_disable_iv17333, 1, 1},
    {cfg_switch, "server", "clear-cached-sso-tokens-on-reauth", &vx_cfg.server_clear_cached_sso_tokens_on_reauth, 1, 1},
    {cfg_switch, "server", "clear-cookie-jar-on-reauth", &vx_cfg.server_clear_cookie_jar_on_reauth, 1, 1},
    {cfg_switch, "server", "cope-with-pipelined-request", &vx_cfg.server_cope_with_pipelined_request, 1, 1},
    {cfg_switch, "server", "use-compress-user-agent-in-caching", &vx_cfg.server_use_compress_user_agent_in_caching, 1, 1},
    {cfg_switch, "server", "allow-linux-cores", &vx_cfg.server_allow_linux_cores, 1, 1},
    {cfg_switch, "server", "force-tag-value-prefix", &vx_cfg.server_force_tag_value_prefix, 1, 1},
    {cfg_switch, "server", "ignore-missing-last-chunk", &vx_cfg.server_ignore_missing_last_chunk, 1, 1},
    {cfg_switch, "server", "capitalize-content-length", &vx_cfg.server_capitalize_content_length, 1, 1},
    {cfg_switch, "server", "send-header-ba-first", &vx_cfg.server_send_header_ba_first, 1, 1},
    {cfg_switch, "server", "send-header-spnego-first", &vx_cfg.server_send_header_spnego_first, 1, 1},
    {cfg_switch, "server", "disable-advanced-filtering", &vx_cfg.server_disable_advanced_filtering, 1, 1},
    {cfg_switch, "server", "adv-filt-zero-search", &vx_cfg.server_adv_filt_zero_search, 1, 1},
    {cfg_switch, "server", "adv-filt-force-script", &vx_cfg.server_adv_filt_force_script, 1, 1},
    {cfg_switch, "server", "cfgdb-archive", &vx_cfg.server_cfgdb_archive, 1, 1},
    {cfg_switch, "server", "disallow-tailing-spaced-usernames", &vx_cfg.server_disallow_trailing_spaced_usernames, 1, 1},
    {cfg_switch, "server", "disallow-trailing-spaced-usernames", &vx_cfg.server_disallow_trailing_spaced_usernames, 1, 1},
    {cfg_int, "server", "intra-connection-timeout", &vx_cfg.server_intra_connection_timeout, 1, 1},
    {cfg_int, "server", "reserve-file-descriptors", &vx_cfg.server_reserve_file_descriptors, 1, 1},
    {cfg_int, "server", "max-file-descriptors", &vx_cfg.server_max_file_descriptors, 1, 1},
    {cfg_int, "server", "concurrent-file-descriptor-opens", &vx_cfg.server_concurrent_file_descriptor_opens, 1, 1},
    {cfg_int, "server", "connection-request-limit", &vx_cfg.server_connection_request_limit, 1, 1},
    {cfg_short, "server", "concurrent-session-threads-soft-limit", &vx_cfg.server_concurrent_session_threads_soft_limit, 1, 1},
    {cfg_short, "server", "concurrent-session-threads-hard-limit", &vx_cfg.server_concurrent_session_threads_hard_limit, 1, 1},
    {cfg_text, "server", "request-module-library", &vx_cfg.server_request_module_library, 1, 1},
    {cfg_text, "server", "web-http-port", &vx_cfg.server_web_http_port, 1, 1},
    {cfg_text, "server", "web-http-protocol", &vx_cfg.server_web_http_protocol, 1, 1},
    {cfg_text, "server", "http-method-disabled-local", &vx_cfg.server_http_method_disabled_local, 1, 1},
    {cfg_text, "server", "http-method-disabled-remote", &vx_cfg.server_http_method_disabled_remote, 1, 1},
    {cfg_text, "server", "web-https-port", &vx_cfg.server_web_https_port, 1, 1},
    {cfg_text, "server", "web-https-protocol", &vx_cfg.server_web_https_protocol, 1, 1},
    {cfg_text, "server", "tag-value-missing-attr-tag", &vx_cfg.server_tag_value_missing_attr_tag, 1, 1},
    {cfg_text, "server", "auth-challenge-type", &vx_cfg.server_auth_challenge_type, 1, 1},
    {cfg_text_or_null, "server", "network-interface", &vx_cfg.server_network_interface, 1, 1},
    {cfg_text_or_null, "server", "web-host-name", &vx_cfg.server_web_host_name, 1, 1},
    {cfg_text_or_null, "server", "jctdb-base-path", &vx_cfg.server_jctdb_base_path, 1, 1},
    {cfg_text_or_null, "server", "cfgdb-base-path", &vx_cfg.server_cfgdb_base_path, 1, 1},
    {cfg_multi, "server", "restricted-user-agent", &vx_cfg.server_restricted_user_agent, 1, 1},
    {cfg_multi, "server", "trusted-delegating-peers", &vx_cfg.server_trusted_delegating_peers, 1, 1},
    {cfg_text, "content", "doc-root", &vx_cfg.content_doc_root, 0, 1},
    {cfg_text, "content", "directory-index", &vx_cfg.content_directory_index, 0, 1},
    {cfg_switch, "content", "utf8-template-macros-enabled", &vx_cfg.content_utf8_template_macros_enabled, 1, 1},
    {cfg_switch, "content", "strict-macro-filtering", &vx_cfg.content_strict_macro_filtering, 1, 1},
    {cfg_switch, "content", "filter-failreason", &vx_cfg.content_filter_failreason, 1, 1},
    {cfg_switch, "content", "error-page-always-include-body", &vx_cfg.content_error_page_always_include_body, 1, 1},
    {cfg_switch, "content", "http-delete-allow-body", &vx_cfg.content_http_delete_allow_body, 1, 1},
    {cfg_text_or_null, "content", "delete-trash-dir", &vx_cfg.content_delete_trash_dir, 1, 1},
    {cfg_int, "cgi", "cgi-timeout", &vx_cfg.cgi_cgi_timeout, 0, 1},
    {cfg_switch, "logging", "agents", &vx_cfg.logging_agents, 0, 1},
    {cfg_switch, "logging", "referers", &vx_cfg.logging_referers, 0, 1},
    {cfg_switch, "logging", "requests", &vx_cfg.logging_requests, 0, 1},
    {cfg_switch, "logging", "gmt-time", &vx_cfg.logging_gmt_time, 0, 1},
    {cfg_switch, "logging", "log-invalid-requests", &vx_cfg.logging_log_invalid_requests, 0, 1},
    {cfg_int, "logging", "flush-time", &vx_cfg.logging_flush_time, 0, 1},
    {cfg_int64, "logging", "max-size", &vx_cfg.logging_max_size, 0, 1},
    {cfg_text, "logging", "config-data-log", &vx_cfg.logging_config_data_log, 0, 1},
    {cfg_text, "logging", "agents-file", &vx_cfg.logging_agents_file, 0, 1},
    {cfg_text, "logging", "referers-file", &vx_cfg.logging_referers_file, 0, 1},
    {cfg_text, "logging", "requests-file", &vx_cfg.logging_requests_file, 0, 1},
    {cfg_text, "logging", "request-log-format", &vx_cfg.logging_request_log_format, 0, 1},
    {cfg_switch, "logging", "correct-xml-quoting", &vx_cfg.logging_correct_xml_quoting, 1, 1},
    {cfg_switch, "logging", "standardize-referer-headers", &vx_cfg.logging_standardize_referer_headers, 1, 1},
    {cfg_switch, "logging", "log-client-port", &vx_cfg.logging_log_client_port, 1, 1},
    {cfg_switch, "acnt-mgt", "enable-secret-token-validation", &vx_cfg.acnt_mgt_enable_secret_token_validation, 0, 1},
    {cfg_switch, "acnt-mgt", "client-notify-tod", &vx_cfg.acnt_mgt_client_notify_tod, 0, 1},
    {cfg_text, "acnt-mgt", "logout", &vx_cfg.acnt_mgt_logout, 0, 1},
    {cfg_text, "acnt-mgt", "login-success", &vx_cfg.acnt_mgt_login_success, 0, 1},
    {cfg_text, "acnt-mgt", "passwd-change", &vx_cfg.acnt_mgt_passwd_change, 0, 1},
    {cfg_text, "acnt-mgt", "passwd-warn", &vx_cfg.acnt_mgt_passwd_warn, 0, 1},
    {cfg_text, "acnt-mgt", "passwd-warn-failure", &vx_cfg.acnt_mgt_passwd_warn_failure, 0, 1},
    {cfg_text, "acnt-mgt", "account-inactivated", &vx_cfg.acnt_mgt_account_inactivated, 0, 1},
    {cfg_text, "acnt-mgt", "passwd-expired", &vx_cfg.acnt_mgt_passwd_expired, 0, 1},
    {cfg_text, "acnt-mgt", "html-redirect", &vx_cfg.acnt_mgt_html_redirect, 0, 1},
    {cfg_text, "acnt-mgt", "too-many-sessions", &vx_cfg.acnt_mgt_too_many_sessions, 0, 1},
    {cfg_text, "acnt-mgt", "account-locked", &vx_cfg.acnt_mgt_account_locked, 0, 1},
    {cfg_text, "acnt-mgt", "passwd-change-success", &vx_cfg.acnt_mgt_passwd_change_success, 0, 1},
    {cfg_text, "acnt-mgt", "passwd-change-failure", &vx_cfg.acnt_mgt_passwd_change_failure, 0, 1},
    {cfg_text, "acnt-mgt", "help", &vx_cfg.acnt_mgt_help, 0, 1},
    {cfg_text, "acnt-mgt", "login", &vx_cfg.acnt_mgt_login, 0, 1},
    {cfg_text, "acnt-mgt", "certificate-login", &vx_cfg.acnt_mgt_certificate_login, 0, 1},
    {cfg_text, "acnt-mgt", "token-login", &vx_cfg.acnt_mgt_token_login, 0, 1},
    {cfg_text, "acnt-mgt", "next-token", &vx_cfg.acnt_mgt_next_token, 0, 1},
    {cfg_text, "acnt-mgt", "switch-user", &vx_cfg.acnt_mgt_switch_user, 0, 1},
    {cfg_text, "acnt-mgt", "cert-failure", &vx_cfg.acnt_mgt_cert_failure, 0, 1},
    {cfg_text, "acnt-mgt", "cert-stepup-http", &vx_cfg.acnt_mgt_cert_stepup_http, 0, 1},
    {cfg_text, "acnt-mgt", "stepup-login", &vx_cfg.acnt_mgt_stepup_login, 0, 1},
    {cfg_text, "acnt-mgt", "temp-cache-response", &vx_cfg.acnt_mgt_temp_cache_response, 0, 1},
    {cfg_switch, "acnt-mgt", "login-redirect-after-chpass", &vx_cfg.acnt_mgt_login_redirect_after_chpass, 1, 1},
    {cfg_switch, "acnt-mgt", "use-filename-for-qvmslogout", &vx_cfg.acnt_mgt_use_filename_for_qvmslogout, 1, 1},
    {cfg_switch, "acnt-mgt", "use-filename-for-all-mgt-pages", &vx_cfg.acnt_mgt_use_filename_for_all_mgt_pages, 1, 1},
    {cfg_switch, "acnt-mgt", "enable-html-redirect", &vx_cfg.acnt_mgt_enable_html_redirect, 1, 1},
    {cfg_switch, "acnt-mgt", "account-expiry-notification", &vx_cfg.acnt_mgt_account_expiry_notification, 1, 1},
    {cfg_switch, "acnt-mgt", "change-password-auth", &vx_cfg.acnt_mgt_change_password_auth, 1, 1},
    {cfg_switch, "acnt-mgt", "allow-unauthenticated-logout", &vx_cfg.acnt_mgt_allow_unauthenticated_logout, 1, 1},
    {cfg_switch, "acnt-mgt", "use-restrictive-logout-filenames", &vx_cfg.acnt_mgt_use_restrictive_logout_filenames, 1, 1},
    {cfg_switch, "acnt-mgt", "enable-passwd-warn", &vx_cfg.acnt_mgt_enable_passwd_warn, 1, 1},
    {cfg_switch, "acnt-mgt", "enable-local-response-redirect", &vx_cfg.acnt_mgt_enable_local_response_redirect, 1, 1},
    {cfg_switch, "acnt-mgt", "redirect-to-root-for-qvms", &vx_cfg.acnt_mgt_redirect_to_root_for_qvms, 1, 1},
    {cfg_text, "acnt-mgt", "login-redirect-page", &vx_cfg.acnt_mgt_login_redirect_page, 1, 1},
    {cfg_multi, "acnt-mgt", "single-signoff-uri", &vx_cfg.acnt_mgt_single_signoff_uri, 1, 1},
    {cfg_multi, "acnt-mgt", "allowed-referers", &vx_cfg.acnt_mgt_allowed_referers, 1, 1},
    {cfg_multi, "acnt-mgt", "http-rsp-header", &vx_cfg.acnt_mgt_http_rsp_header, 1, 1},
    {cfg_text, "local-response-redirect", "local-response-redirect-uri", &vx_cfg.local_response_redirect_local_response_redirect_uri, 1, 1},
    {cfg_switch, "junction", "match-vhj-first", &vx_cfg.junction_match_vhj_first, 0, 1},
    {cfg_int, "junction", "worker-thread-hard-limit", &vx_cfg.junction_worker_thread_hard_limit, 0, 1},
    {cfg_int, "junction", "worker-thread-soft-limit", &vx_cfg.junction_worker_thread_soft_limit, 0, 1},
    {cfg_int, "junction", "http-timeout", &vx_cfg.junction_http_timeout, 0, 1},
    {cfg_int, "junction", "https-timeout", &vx_cfg.junction_https_timeout, 0, 1},
    {cfg_int, "junction", "ping-time", &vx_cfg.junction_ping_time, 0, 1},
    {cfg_int, "junction", "io-buffer-size", &vx_cfg.junction_io_buffer_size, 0, 1},
    {cfg_int, "junction", "max-vexgard-header-size", &vx_cfg.junction_max_vexgard_header_size, 0, 1},
    {cfg_protected, "junction", "basicauth-dummy-passwd", &vx_cfg.junction_basicauth_dummy_passwd, 1, 1},
    {cfg_switch, "junction", "share-cookies", &vx_cfg.junction_share_cookies, 1, 1},
    {cfg_switch, "junction", "adjust-referer", &vx_cfg.junction_adjust_referer, 1, 1},
    {cfg_switch, "junction", "dynamic-addresses", &vx_cfg.junction_dynamic_addresses, 1, 1},
    {cfg_switch, "junction", "leave-dollar-off-version", &vx_cfg.junction_leave_dollar_off_version, 1, 1},
    {cfg_switch, "junction", "failover-on-read", &vx_cfg.junction_failover_on_read, 1, 1},
    {cfg_switch, "junction", "no-remote-jct-error-status-codes", &vx_cfg.junction_no_remote_jct_error_status_codes, 1, 1},
    {cfg_switch, "junction", "block-vhj-prot-obj-in-uri", &vx_cfg.junction_block_vhj_prot_obj_in_uri, 1, 1},
    {cfg_switch, "junction", "jct-ocsp-enable", &vx_cfg.junction_jct_ocsp_enable, 1, 1},
    {cfg_switch, "junction", "jct-ocsp-nonce-generation-enable", &vx_cfg.junction_jct_ocsp_nonce_generation_enable, 1, 1},
    {cfg_switch, "junction", "jct-ocsp-nonce-check-enable", &vx_cfg.junction_jct_ocsp_nonce_check_enable, 1, 1},
    {cfg_switch, "junction", "jct-ocsp-retrieve-via-get", &vx_cfg.junction_jct_ocsp_retrieve_via_get, 1, 1},
    {cfg_switch, "junction", "jct-use-legacy-javascript", &vx_cfg.junction_jct_use_legacy_javascript, 1, 1},
    {cfg_switch, "junction", "disable-ssl-v2", &vx_cfg.junction_disable_ssl_v2, 1, 1},
    {cfg_switch, "junction", "disable-ssl-v3", &vx_cfg.junction_disable_ssl_v3, 1, 1},
    {cfg_switch, "junction", "disable-tls-v1", &vx_cfg.junction_disable_tls_v1, 1, 1},
    {cfg_switch, "junction", "disable-tls-v11", &vx_cfg.junction_disable_tls_v11, 1, 1},
    {cfg_switch, "junction", "disable-tls-v12", &vx_cfg.junction_disable_tls_v12, 1, 1},
    {cfg_switch, "junction", "encode-cookie-slashes", &vx_cfg.junction_encode_cookie_slashes, 1, 1},
    {cfg_switch, "junction", "dont-reprocess-jct-404s", &vx_cfg.junction_dont_reprocess_jct_404s, 1, 1},
    {cfg_switch, "junction", "reprocess-root-jct-404s", &vx_cfg.junction_reprocess_root_jct_404s, 1, 1},
    {cfg_switch, "junction", "fix-broken-cookie-path-check", &vx_cfg.junction_fix_broken_cookie_path_check, 1, 1},
    {cfg_switch, "junction", "mangle-path-into-cookie-name", &vx_cfg.junction_mangle_path_into_cookie_name, 1, 1},
    {cfg_switch, "junction", "pre-610-compatible-junction-behavior", &vx_cfg.junction_pre_610_compatible_junction_behavior, 1, 1},
    {cfg_switch, "junction", "insert-client-real-ip-for-option-r", &vx_cfg.junction_insert_client_real_ip_for_option_r, 1, 1},
    {cfg_switch, "junction", "hostname-aliasing", &vx_cfg.junction_hostname_aliasing, 1, 1},
    {cfg_switch, "junction", "allow-backend-domain-cookies", &vx_cfg.junction_allow_backend_domain_cookies, 1, 1},
    {cfg_switch, "junction", "validate-backend-domain-cookies", &vx_cfg.junction_validate_backend_domain_cookies, 1, 1},
    {cfg_switch, "junction", "support-virtual-host-domain-cookies", &vx_cfg.junction_support_virtual_host_domain_cookies, 1, 1},
    {cfg_switch, "junction", "use-new-stateful-on-error", &vx_cfg.junction_use_new_stateful_on_error, 1, 1},
    {cfg_switch, "junction", "pass-http-only-cookie-attr", &vx_cfg.junction_pass_http_only_cookie_attr, 1, 1},
    {cfg_switch, "junction", "disable-local-junctions", &vx_cfg.junction_disable_local_junctions, 1, 1},
    {cfg_switch, "junction", "enable-local-junction-scripts", &vx_cfg.junction_enable_local_junction_scripts, 1, 1},
    {cfg_switch, "junction", "mangle-domain-cookies", &vx_cfg.junction_mangle_domain_cookies, 1, 1},
    {cfg_int, "junction", "recovery-ping-time", &vx_cfg.junction_recovery_ping_time, 1, 1},
    {cfg_int, "junction", "persistent-failover-on-read", &vx_cfg.junction_persistent_failover_on_read, 1, 1},
    {cfg_int, "junction", "crl-ldap-server-port", &vx_cfg.junction_crl_ldap_server_port, 1, 1},
    {cfg_int, "junction", "jct-ocsp-max-response-size", &vx_cfg.junction_jct_ocsp_max_response_size, 1, 1},
    {cfg_int, "junction", "jct-ssl-reneg-warning-rate", &vx_cfg.junction_jct_ssl_reneg_warning_rate, 1, 1},
    {cfg_int, "junction", "max-jct-read", &vx_cfg.junction_max_jct_read, 1, 1},
    {cfg_int, "junction", "max-cached-persistent-connections", &vx_cfg.junction_max_cached_persistent_connections, 1, 1},
    {cfg_int, "junction", "persistent-con-timeout", &vx_cfg.junction_persistent_con_timeout, 1, 1},
    {cfg_int, "junction", "delete-timeout", &vx_cfg.junction_delete_timeout, 1, 1},
    {cfg_short, "junction", "jct-ocsp-proxy-server-port", &vx_cfg.junction_jct_ocsp_proxy_server_port, 1, 1},
    {cfg_text, "junction", "ping-method", &vx_cfg.junction_ping_method, 1, 1},
    {cfg_text, "junction", "ping-uri", &vx_cfg.junction_ping_uri, 1, 1},
    {cfg_text, "junction", "response-code-rules", &vx_cfg.junction_response_code_rules, 1, 1},
    {cfg_text, "junction", "managed-cookies-list", &vx_cfg.junction_managed_cookies_list, 1, 1},
    {cfg_text, "junction", "reset-cookies-list", &vx_cfg.junction_reset_cookies_list, 1, 1},
    {cfg_text, "junction", "crl-ldap-server", &vx_cfg.junction_crl_ldap_server, 1, 1},
    {cfg_text, "junction", "crl-ldap-user", &vx_cfg.junction_crl_ldap_user, 1, 1},
    {cfg_text, "junction", "local-junction-file-path", &vx_cfg.junction_local_junction_file_path, 1, 1},
    {cfg_text, "junction", "jct-cert-keyfile", &vx_cfg.junction_jct_cert_keyfile, 1, 1},
    {cfg_text, "junction", "jct-cert-keyfile-stash", &vx_cfg.junction_jct_cert_keyfile_stash, 1, 1},
    {cfg_text_or_null, "junction", "jct-ocsp-url", &vx_cfg.junction_jct_ocsp_url, 1, 1},
    {cfg_text_or_null, "junction", "jct-ocsp-request-sigkeylabel", &vx_cfg.junction_jct_ocsp_request_sigkeylabel, 1, 1},
    {cfg_text_or_null, "junction", "zorb-base-path", &vx_cfg.junction_zorb_base_path, 1, 1},
    {cfg_text_or_null, "junction", "fsso-base-path", &vx_cfg.junction_fsso_base_path, 1, 1},
    {cfg_text_or_null, "junction", "jct-ocsp-request-sigalg", &vx_cfg.junction_jct_ocsp_request_sigalg, 1, 1},
    {cfg_text_or_null, "junction", "jct-ocsp-proxy-server-name", &vx_cfg.junction_jct_ocsp_proxy_server_name, 1, 1},
    {cfg_text_or_null, "junction", "jct-undetermined-revocation-cert-action", &vx_cfg.junction_jct_undetermined_revocation_cert_action, 1, 1},
    {cfg_protected, "junction", "crl-ldap-user-password", &vx_cfg.junction_crl_ldap_user_password, 1, 1},
    {cfg_protected, "junction", "jct-cert-keyfile-pwd", &vx_cfg.junction_jct_cert_keyfile_pwd, 1, 1},
    {cfg_switch, "script-filtering", "hostname-junction-cookie", &vx_cfg.script_filtering_hostname_junction_cookie, 0, 1},
    {cfg_switch, "script-filtering", "decouple-from-cookie", &vx_cfg.script_filtering_decouple_from_cookie, 1, 1},
    {cfg_switch, "script-filtering", "script-filter", &vx_cfg.script_filtering_script_filter, 1, 1},
    {cfg_switch, "script-filtering", "rewrite-absolute-with-absolute", &vx_cfg.script_filtering_rewrite_absolute_with_absolute, 1, 1},
    {cfg_switch, "script-filtering", "support-cdata-in-scripts", &vx_cfg.script_filtering_support_cdata_in_scripts, 1, 1},
    {cfg_switch, "vyq-cache", "vyq-cache-enabled", &vx_cfg.vyq_cache_vyq_cache_enabled, 0, 1},
    {cfg_int, "vyq-cache", "vyq-cache-entry-lifetime", &vx_cfg.vyq_cache_vyq_cache_entry_lifetime, 0, 1},
    {cfg_int, "vyq-cache", "vyq-cache-entry-idle-timeout", &vx_cfg.vyq_cache_vyq_cache_entry_idle_timeout, 0, 1},
    {cfg_int, "vyq-cache", "vyq-cache-size", &vx_cfg.vyq_cache_vyq_cache_size, 0, 1},
    {cfg_switch, "zorb-cache", "zorb-cache-enabled", &vx_cfg.zorb_cache_zorb_cache_enabled, 0, 1},
    {cfg_int, "zorb-cache", "zorb-cache-entry-lifetime", &vx_cfg.zorb_cache_zorb_cache_entry_lifetime, 0, 1},
    {cfg_int, "zorb-cache", "zorb-cache-entry-idle-timeout", &vx_cfg.zorb_cache_zorb_cache_entry_idle_timeout, 0, 1},
    {cfg_int, "zorb-cache", "zorb-cache-size", &vx_cfg.zorb_cache_zorb_cache_size, 0, 1},
    {cfg_text, "aznapi-configuration", "ks-user-name", &vx_cfg.aznapi_configuration_ks_user_name, 0, 1},
    {cfg_text, "aznapi-configuration", "azn-server-name", &vx_cfg.aznapi_configuration_azn_server_name, 0, 1},
    {cfg_protected, "aznapi-configuration", "ks-user-pwd", &vx_cfg.aznapi_configuration_ks_user_pwd, 0, 1},
    {cfg_switch, "aznapi-configuration", "pre-600-authentication-auditing", &vx_cfg.aznapi_configuration_pre_600_authentication_auditing, 1, 1},
    {cfg_switch, "aznapi-configuration", "http-audit-detailed-status", &vx_cfg.aznapi_configuration_http_audit_detailed_status, 1, 1},
    {cfg_protected, "aznapi-configuration", "audit-session-id-key", &vx_cfg.aznapi_configuration_audit_session_id_key, 1, 1},
    {cfg_text, "aznapi-configuration", "trace-admin-args", &vx_cfg.aznapi_configuration_trace_admin_args, 1, 1},
    {cfg_multi, "aznapi-configuration", "stats", &vx_cfg.aznapi_configuration_stats, 1, 1},
    {cfg_text_or_null, "ba", "ba-auth", &vx_cfg.ba_ba_auth, 0, 1},
    {cfg_switch, "ba", "enforce-ba-header", &vx_cfg.ba_enforce_ba_header, 1, 1},
    {cfg_text_or_null, "ba", "basic-auth-realm", &vx_cfg.ba_basic_auth_realm, 1, 1},
    {cfg_switch, "spnego", "use-domain-qualified-name", &vx_cfg.spnego_use_domain_qualified_name, 0, 1},
    {cfg_text_or_null, "spnego", "spnego-auth", &vx_cfg.spnego_spnego_auth, 0, 1},
    {cfg_text_or_null, "spnego", "spnego-krb-keytab-file", &vx_cfg.spnego_spnego_krb_keytab_file, 1, 1},
    {cfg_multi, "spnego", "spnego-krb-service-name", &vx_cfg.spnego_spnego_krb_service_name, 1, 1},
    {cfg_text_or_null, "forms", "forms-auth", &vx_cfg.forms_forms_auth, 0, 1},
    {cfg_switch, "forms", "allow-empty-form-fields", &vx_cfg.forms_allow_empty_form_fields, 1, 1},
    {cfg_text, "forms", "default-login-form-type", &vx_cfg.forms_default_login_form_type, 1, 1},
    {cfg_text_or_null, "token", "token-auth", &vx_cfg.token_token_auth, 0, 1},
    {cfg_int, "certificate", "cert-prompt-max-tries", &vx_cfg.certificate_cert_prompt_max_tries, 0, 1},
    {cfg_text, "certificate", "accept-client-certs", &vx_cfg.certificate_accept_client_certs, 0, 1},
    {cfg_switch, "certificate", "disable-cert-login-page", &vx_cfg.certificate_disable_cert_login_page, 1, 1},
    {cfg_switch, "certificate", "omit-root-cert", &vx_cfg.certificate_omit_root_cert, 1, 0},
    {cfg_switch, "certificate", "always-map-certfailure-required", &vx_cfg.certificate_always_map_certfailure_required, 1, 1},
    {cfg_int, "certificate", "cert-cache-max-entries", &vx_cfg.certificate_cert_cache_max_entries, 1, 1},
    {cfg_int, "certificate", "cert-cache-timeout", &vx_cfg.certificate_cert_cache_timeout, 1, 1},
    {cfg_text, "certificate", "eai-uri", &vx_cfg.certificate_eai_uri, 1, 1},
    {cfg_multi, "certificate", "eai-data", &vx_cfg.certificate_eai_data, 1, 1},
    {cfg_text_or_null, "http-headers", "http-headers-auth", &vx_cfg.http_headers_http_headers_auth, 0, 1},
    {cfg_text_or_null, "ipaddr", "ipaddr-auth", &vx_cfg.ipaddr_ipaddr_auth, 0, 1},
    {cfg_switch, "mpa", "mpa", &vx_cfg.mpa_mpa, 0, 1},
    {cfg_text, "cdsso", "cdsso-auth", &vx_cfg.cdsso_cdsso_auth, 0, 1},
    {cfg_text, "cdsso", "cdsso-create", &vx_cfg.cdsso_cdsso_create, 0, 1},
    {cfg_switch, "cdsso", "use-utf8", &vx_cfg.cdsso_use_utf8, 1, 1},
    {cfg_switch, "cdsso", "default-tokens-use-argument", &vx_cfg.cdsso_default_tokens_use_argument, 1, 1},
    {cfg_switch, "cdsso", "clean-cdsso-urls", &vx_cfg.cdsso_clean_cdsso_urls, 1, 1},
    {cfg_text, "cdsso", "cdsso-argument", &vx_cfg.cdsso_cdsso_argument, 1, 1},
    {cfg_switch, "failover", "enable-failover-cookie-for-domain", &vx_cfg.failover_enable_failover_cookie_for_domain, 0, 1},
    {cfg_switch, "failover", "failover-include-session-id", &vx_cfg.failover_failover_include_session_id, 0, 1},
    {cfg_text_or_null, "failover", "failover-auth", &vx_cfg.failover_failover_auth, 0, 1},
    {cfg_switch, "failover", "send-cookies-on-cold-passwd", &vx_cfg.failover_send_cookies_on_cold_passwd, 1, 1},
    {cfg_switch, "failover", "reissue-missing-failover-cookie", &vx_cfg.failover_reissue_missing_failover_cookie, 1, 1},
    {cfg_switch, "failover", "clean-ecsso-urls-for-failover", &vx_cfg.failover_clean_ecsso_urls_for_failover, 1, 1},
    {cfg_text_or_null, "failover", "failover-cookie-domain", &vx_cfg.failover_failover_cookie_domain, 1, 1},
    {cfg_switch, "ssl-qop", "ssl-qop-mgmt", &vx_cfg.ssl_qop_ssl_qop_mgmt, 0, 1},
    {cfg_text, "e-community-sso", "e-community-sso-auth", &vx_cfg.e_community_sso_e_community_sso_auth, 0, 1},
    {cfg_switch, "e-community-sso", "is-master-authn-server", &vx_cfg.e_community_sso_is_master_authn_server, 1, 1},
    {cfg_switch, "e-community-sso", "ecsso-allow-unauth", &vx_cfg.e_community_sso_ecsso_allow_unauth, 1, 1},
    {cfg_switch, "e-community-sso", "ec-cookie-token-privacy", &vx_cfg.e_community_sso_ec_cookie_token_privacy, 1, 1},
    {cfg_switch, "e-community-sso", "ec-cookie-token-integrity", &vx_cfg.e_community_sso_ec_cookie_token_integrity, 1, 1},
    {cfg_switch, "e-community-sso", "disable-ec-cookie", &vx_cfg.e_community_sso_disable_ec_cookie, 1, 1},
    {cfg_switch, "e-community-sso", "handle-auth-failure-at-mas", &vx_cfg.e_community_sso_handle_auth_failure_at_mas, 1, 1},
    {cfg_switch, "e-community-sso", "use-utf8", &vx_cfg.e_community_sso_use_utf8, 1, 1},
    {cfg_switch, "e-community-sso", "clean-ecsso-urls", &vx_cfg.e_community_sso_clean_ecsso_urls, 1, 1},
    {cfg_switch, "e-community-sso", "cache-requests-for-ecsso", &vx_cfg.e_community_sso_cache_requests_for_ecsso, 1, 1},
    {cfg_switch, "e-community-sso", "default-tokens-use-argument", &vx_cfg.e_community_sso_default_tokens_use_argument, 1, 1},
    {cfg_switch, "e-community-sso", "ecsso-propagate-errors", &vx_cfg.e_community_sso_ecsso_propagate_errors, 1, 1},
    {cfg_switch, "e-community-sso", "disable-qvmspasswd-for-ecsso", &vx_cfg.e_community_sso_disable_qvmspasswd_for_ecsso, 1, 1},
    {cfg_int, "e-community-sso", "ec-cookie-lifetime", &vx_cfg.e_community_sso_ec_cookie_lifetime, 1, 1},
    {cfg_text, "e-community-sso", "e-community-name", &vx_cfg.e_community_sso_e_community_name, 1, 1},
    {cfg_text, "e-community-sso", "master-authn-server", &vx_cfg.e_community_sso_master_authn_server, 1, 1},
    {cfg_text, "e-community-sso", "ec-cookie-domain", &vx_cfg.e_community_sso_ec_cookie_domain, 1, 1},
    {cfg_text, "e-community-sso", "vf-url", &vx_cfg.e_community_sso_vf_url, 1, 1},
    {cfg_text, "e-community-sso", "vf-argument", &vx_cfg.e_community_sso_vf_argument, 1, 1},
    {cfg_text, "e-community-sso", "master-http-port", &vx_cfg.e_community_sso_master_http_port, 1, 1},
    {cfg_text, "e-community-sso", "master-https-port", &vx_cfg.e_community_sso_master_https_port, 1, 1},
    {cfg_switch, "eai", "retain-eai-session", &vx_cfg.eai_retain_eai_session, 1, 1},
    {cfg_switch, "eai", "eai-verify-user-identity", &vx_cfg.eai_eai_verify_user_identity, 1, 1},
    {cfg_switch, "eai", "eai-redir-url-priority", &vx_cfg.eai_eai_redir_url_priority, 1, 1},
    {cfg_text, "eai", "eai-auth", &vx_cfg.eai_eai_auth, 1, 1},
    {cfg_text, "eai", "eai-pac-header", &vx_cfg.eai_eai_pac_header, 1, 1},
    {cfg_text, "eai", "eai-pac-svc-header", &vx_cfg.eai_eai_pac_svc_header, 1, 1},
    {cfg_text, "eai", "eai-user-id-header", &vx_cfg.eai_eai_user_id_header, 1, 1},
    {cfg_text, "eai", "eai-session-id-header", &vx_cfg.eai_eai_session_id_header, 1, 1},
    {cfg_text, "eai", "eai-auth-level-header", &vx_cfg.eai_eai_auth_level_header, 1, 1},
    {cfg_text, "eai", "eai-xattrs-header", &vx_cfg.eai_eai_xattrs_header, 1, 1},
    {cfg_text, "eai", "eai-redir-url-header", &vx_cfg.eai_eai_redir_url_header, 1, 1},
    {cfg_text, "eai", "eai-flags-header", &vx_cfg.eai_eai_flags_header, 1, 1},
    {cfg_text, "zorb", "zorb-auth", &vx_cfg.zorb_zorb_auth, 0, 1},
    {cfg_switch, "zorb", "use-full-dn", &vx_cfg.zorb_use_full_dn, 1, 1},
    {cfg_int, "zorb", "update-cookie", &vx_cfg.zorb_update_cookie, 1, 1},
    {cfg_text, "zorb", "keyfile", &vx_cfg.zorb_keyfile, 1, 1},
    {cfg_text, "zorb", "keyfile-password", &vx_cfg.zorb_keyfile_password, 1, 1},
    {cfg_text, "zorb", "cookie-name", &vx_cfg.zorb_cookie_name, 1, 1},
    {cfg_text, "zorb", "cookie-domain", &vx_cfg.zorb_cookie_domain, 1, 1},
    {cfg_text, "zorb", "jct-zorb-cookie-name", &vx_cfg.zorb_jct_zorb_cookie_name, 1, 1},
    {cfg_protected, "zorb", "keyfile-password", &vx_cfg.zorb_keyfile_password_protected, 1, 1},
    {cfg_switch, "reauthentication", "terminate-on-reauth-lockout", &vx_cfg.reauthentication_terminate_on_reauth_lockout, 0, 1},
    {cfg_switch, "reauthentication", "reauth-for-inactive", &vx_cfg.reauthentication_reauth_for_inactive, 1, 1},
    {cfg_switch, "reauthentication", "replace-inactive-cred", &vx_cfg.reauthentication_replace_inactive_cred, 1, 1},
    {cfg_switch, "reauthentication", "reauth-reset-lifetime", &vx_cfg.reauthentication_reauth_reset_lifetime, 1, 1},
    {cfg_switch, "reauthentication", "reauth-with-failover", &vx_cfg.reauthentication_reauth_with_failover, 1, 1},
    {cfg_switch, "reauthentication", "reauth-at-any-level", &vx_cfg.reauthentication_reauth_at_any_level, 1, 1},
    {cfg_switch, "reauthentication", "eai-old-reauth-compat", &vx_cfg.reauthentication_eai_old_reauth_compat, 1, 1},
    {cfg_int, "reauthentication", "reauth-extend-lifetime", &vx_cfg.reauthentication_reauth_extend_lifetime, 1, 1},
    {cfg_switch, "session", "user-session-ids-include-replica-set", &vx_cfg.session_user_session_ids_include_replica_set, 0, 1},
    {cfg_switch, "session", "logout-remove-cookie", &vx_cfg.session_logout_remove_cookie, 0, 1},
    {cfg_switch, "session", "use-same-session", &vx_cfg.session_use_same_session, 0, 1},
    {cfg_switch, "session", "dsess-enabled", &vx_cfg.session_dsess_enabled, 0, 1},
    {cfg_switch, "session", "enforce-max-sessions-policy", &vx_cfg.session_enforce_max_sessions_policy, 0, 1},
    {cfg_switch, "session", "prompt-for-displacement", &vx_cfg.session_prompt_for_displacement, 0, 1},
    {cfg_switch, "session", "register-authentication-failures", &vx_cfg.session_register_authentication_failures, 0, 1},
    {cfg_switch, "session", "require-mpa", &vx_cfg.session_require_mpa, 0, 1},
    {cfg_int, "session", "timeout", &vx_cfg.session_timeout, 0, 1},
    {cfg_int, "session", "temp-session-max-lifetime", &vx_cfg.session_temp_session_max_lifetime, 0, 1},
    {cfg_int, "session", "dsess-last-access-update-interval", &vx_cfg.session_dsess_last_access_update_interval, 0, 1},
    {cfg_text, "session", "tcp-session-cookie-name", &vx_cfg.session_tcp_session_cookie_name, 0, 1},
    {cfg_text, "session", "ssl-session-cookie-name", &vx_cfg.session_ssl_session_cookie_name, 0, 1},
    {cfg_text, "session", "standard-junction-replica-set", &vx_cfg.session_standard_junction_replica_set, 0, 1},
    {cfg_text, "session", "temp-session-cookie-name", &vx_cfg.session_temp_session_cookie_name, 0, 1},
    {cfg_switch, "session", "user-session-ids", &vx_cfg.session_user_session_ids, 1, 1},
    {cfg_text, "session", "user-session-id-key-file", &vx_cfg.session_user_session_id_key_file, 1, 1},
    {cfg_switch, "session", "ssl-id-sessions", &vx_cfg.session_ssl_id_sessions, 1, 1},
    {cfg_switch, "session", "resend-vexgard-cookies", &vx_cfg.session_resend_vexgard_cookies, 1, 1},
    {cfg_switch, "session", "reauth-sends-session-cookie", &vx_cfg.session_reauth_sends_session_cookie, 1, 1},
    {cfg_switch, "session", "session-id-add-incrementer", &vx_cfg.session_session_id_add_incrementer, 1, 1},
    {cfg_switch, "session", "login-update-session-cookie", &vx_cfg.session_login_update_session_cookie, 1, 1},
    {cfg_switch, "session", "user-session-ids-with-expired-pwd", &vx_cfg.session_user_session_ids_with_expired_pwd, 1, 1},
    {cfg_switch, "session", "update-session-cookie-in-login-request", &vx_cfg.session_update_session_cookie_in_login_request, 1, 1},
    {cfg_switch, "session", "temp-session-one-time-use", &vx_cfg.session_temp_session_one_time_use, 1, 1},
    {cfg_switch, "session", "enforce-local-max-sessions-policy", &vx_cfg.session_enforce_local_max_sessions_policy, 1, 1},
    {cfg_switch, "session", "replicate-transient-session-state", &vx_cfg.session_replicate_transient_session_state, 1, 1},
    {cfg_switch, "session", "allow-inactive-sess-mgmt", &vx_cfg.session_allow_inactive_sess_mgmt, 1, 1},
    {cfg_switch, "session", "error-on-pipelined-request", &vx_cfg.session_error_on_pipelined_request, 1, 1},
    {cfg_switch, "session", "create-unauth-sessions", &vx_cfg.session_create_unauth_sessions, 1, 1},
    {cfg_switch, "session", "send-constant-sess", &vx_cfg.session_send_constant_sess, 1, 1},
    {cfg_switch, "session", "shared-domain-cookie", &vx_cfg.session_shared_domain_cookie, 1, 1},
    {cfg_protected, "session", "shared-domain-cookie-key", &vx_cfg.session_shared_domain_cookie_key, 1, 1},
    {cfg_int, "session", "max-entries", &vx_cfg.session_max_entries, 1, 1},
    {cfg_int, "session", "inactive-timeout", &vx_cfg.session_inactive_timeout, 1, 1},
    {cfg_int, "session", "max-timeout-flush-interval", &vx_cfg.session_max_timeout_flush_interval, 1, 1},
    {cfg_text, "dsess", "dsess-replica-name", &vx_cfg.dsess_dsess_replica_name, 1, 1},
    {cfg_text, "brannock", "config-file", &vx_cfg.brannock_config_file, 0, 1},
    {cfg_int, "ssl", "ssl-v2-timeout", &vx_cfg.ssl_ssl_v2_timeout, 0, 1},
    {cfg_int, "ssl", "ssl-v3-timeout", &vx_cfg.ssl_ssl_v3_timeout, 0, 1},
    {cfg_int, "ssl", "trv-crl-cache-size", &vx_cfg.ssl_trv_crl_cache_size, 0, 1},
    {cfg_int, "ssl", "trv-crl-cache-entry-lifetime", &vx_cfg.ssl_trv_crl_cache_entry_lifetime, 0, 1},
    {cfg_text, "ssl", "vexgard-cert-keyfile", &vx_cfg.ssl_vexgard_cert_keyfile, 0, 1},
    {cfg_switch, "ssl", "disable-ssl-v2", &vx_cfg.ssl_disable_ssl_v2, 1, 1},
    {cfg_switch, "ssl", "disable-ssl-v3", &vx_cfg.ssl_disable_ssl_v3, 1, 1},
    {cfg_switch, "ssl", "disable-tls-v1", &vx_cfg.ssl_disable_tls_v1, 1, 1},
    {cfg_switch, "ssl", "disable-tls-v11", &vx_cfg.ssl_disable_tls_v11, 1, 1},
    {cfg_switch, "ssl", "disable-tls-v12", &vx_cfg.ssl_disable_tls_v12, 1, 1},
    {cfg_switch, "ssl", "fips-mode-processing", &vx_cfg.ssl_fips_mode_processing, 1, 1},
    {cfg_switch, "ssl", "extended-cert-error", &vx_cfg.ssl_extended_cert_error, 1, 1},
    {cfg_switch, "ssl", "suppress-client-ssl-errors", &vx_cfg.ssl_suppress_client_ssl_errors, 1, 1},
    {cfg_switch, "ssl", "pkcs11-symmetric-cipher-support", &vx_cfg.ssl_pkcs11_symmetric_cipher_support, 1, 1},
    {cfg_switch, "ssl", "neg-delay-fix-disable", &vx_cfg.ssl_neg_delay_fix_disable, 1, 1},
    {cfg_switch, "ssl", "disable-ncipher-bsafe", &vx_cfg.ssl_disable_ncipher_bsafe, 1, 1},
    {cfg_switch, "ssl", "disable-rainbow-bsafe", &vx_cfg.ssl_disable_rainbow_bsafe, 1, 1},
    {cfg_switch, "ssl", "enable-duplicate-ssl-dn-not-found-msgs", &vx_cfg.ssl_enable_duplicate_ssl_dn_not_found_msgs, 1, 1},
    {cfg_switch, "ssl", "ocsp-enable", &vx_cfg.ssl_ocsp_enable, 1, 1},
    {cfg_switch, "ssl", "ocsp-nonce-generation-enable", &vx_cfg.ssl_ocsp_nonce_generation_enable, 1, 1},
    {cfg_switch, "ssl", "ocsp-nonce-check-enable", &vx_cfg.ssl_ocsp_nonce_check_enable, 1, 1},
    {cfg_switch, "ssl", "ocsp-retrieve-via-get", &vx_cfg.ssl_ocsp_retrieve_via_get, 1, 1},
    {cfg_int, "ssl", "crl-ldap-server-port", &vx_cfg.ssl_crl_ldap_server_port, 1, 1},
    {cfg_int, "ssl", "ssl-max-entries", &vx_cfg.ssl_ssl_max_entries, 1, 1},
    {cfg_int, "ssl", "ocsp-max-response-size", &vx_cfg.ssl_ocsp_max_response_size, 1, 1},
    {cfg_short, "ssl", "ocsp-proxy-server-port", &vx_cfg.ssl_ocsp_proxy_server_port, 1, 1},
    {cfg_text, "ssl", "vexgard-cert-keyfile-stash", &vx_cfg.ssl_vexgard_cert_keyfile_stash, 1, 1},
    {cfg_text, "ssl", "vexgard-cert-keyfile-label", &vx_cfg.ssl_vexgard_cert_keyfile_label, 1, 1},
    {cfg_text, "ssl", "ssl-local-domain", &vx_cfg.ssl_ssl_local_domain, 1, 1},
    {cfg_text, "ssl", "crl-ldap-server", &vx_cfg.ssl_crl_ldap_server, 1, 1},
    {cfg_text, "ssl", "crl-ldap-user", &vx_cfg.ssl_crl_ldap_user, 1, 1},
    {cfg_text, "ssl", "base-crypto-library", &vx_cfg.ssl_base_crypto_library, 1, 1},
    {cfg_text_or_null, "ssl", "pkcs11-driver-path", &vx_cfg.ssl_pkcs11_driver_path, 1, 1},
    {cfg_text_or_null, "ssl", "pkcs11-token-label", &vx_cfg.ssl_pkcs11_token_label, 1, 1},
    {cfg_text_or_null, "ssl", "ocsp-url", &vx_cfg.ssl_ocsp_url, 1, 1},
    {cfg_text_or_null, "ssl", "ocsp-request-sigkeylabel", &vx_cfg.ssl_ocsp_request_sigkeylabel, 1, 1},
    {cfg_text_or_null, "ssl", "ocsp-request-sigalg", &vx_cfg.ssl_ocsp_request_sigalg, 1, 1},
    {cfg_text_or_null, "ssl", "ocsp-proxy-server-name", &vx_cfg.ssl_ocsp_proxy_server_name, 1, 1},
    {cfg_text_or_null, "ssl", "undetermined-revocation-cert-action", &vx_cfg.ssl_undetermined_revocation_cert_action, 1, 1},
    {cfg_multi, "ssl", "vexgard-cert-keyfile-sni", &vx_cfg.ssl_vexgard_cert_keyfile_sni, 1, 1},
    {cfg_protected, "ssl", "vexgard-cert-keyfile-pwd", &vx_cfg.ssl_vexgard_cert_keyfile_pwd, 1, 1},
    {cfg_protected, "ssl", "crl-ldap-user-password", &vx_cfg.ssl_crl_ldap_user_password, 1, 1},
    {cfg_protected, "ssl", "pkcs11-token-pwd", &vx_cfg.ssl_pkcs11_token_pwd, 1, 1},
    {cfg_text, "manager", "management-domain", &vx_cfg.manager_management_domain, 1, 1},
    {cfg_switch, "arm", "enable", &vx_cfg.arm_enable, 1, 1},
    {cfg_switch, "arm", "enable-arm", &vx_cfg.arm_enable_arm, 1, 1},
    {cfg_switch, "arm", "report-transactions", &vx_cfg.arm_report_transactions, 1, 0},
    {cfg_switch, "arm", "accept-correlators", &vx_cfg.arm_accept_correlators, 1, 0},
    {cfg_text, "arm", "correlator-header", &vx_cfg.arm_correlator_header, 1, 1},
    {cfg_text_or_null, "arm", "library", &vx_cfg.arm_library, 1, 0},
    {cfg_text_or_null, "arm", "app-group", &vx_cfg.arm_app_group, 1, 0},
    {cfg_text_or_null, "arm", "app-instance", &vx_cfg.arm_app_instance, 1, 0},
    {cfg_switch, "step-up", "verify-step-up-user", &vx_cfg.step_up_verify_step_up_user, 0, 1},
    {cfg_switch, "step-up", "show-all-auth-prompts", &vx_cfg.step_up_show_all_auth_prompts, 0, 1},
    {cfg_switch, "step-up", "retain-stepup-session", &vx_cfg.step_up_retain_stepup_session, 1, 1},
    {cfg_switch, "step-up", "step-up-at-higher-level", &vx_cfg.step_up_step_up_at_higher_level, 1, 1},
    {cfg_switch, "query-contents", "query-contents-uriencoded", &vx_cfg.query_contents_query_contents_uriencoded, 1, 1},
    {cfg_text, "vexgard-config", "instance-name", &vx_cfg.vexgard_config_instance_name, 0, 1},
    {cfg_text, "meta-info", "version", &vx_cfg.meta_info_version, 0, 1},
    {cfg_text, "meta-info", "server-type", &vx_cfg.meta_info_server_type, 1, 1},
    {cfg_stanza, "e-community-domains", nullptr, &vx_cfg.e_community_domains, 0, 1},
    {cfg_stanza, "session-http-headers", nullptr, &vx_cfg.session_http_headers, 0, 1},
    {cfg_stanza, "azn-decision-info", nullptr, &vx_cfg.azn_decision_info, 1, 1},
    {cfg_stanza, "replica-sets", nullptr, &vx_cfg.replica_sets, 0, 1},
    {cfg_stanza, "session-cookie-domains", nullptr, &vx_cfg.session_cookie_domains, 0, 1},
    {cfg_stanza, "http-transformations", nullptr, &vx_cfg.http_transformations, 0, 1},
    {cfg_stanza, "content-encodings", nullptr, &vx_cfg.content_encodings, 0, 1},
    {cfg_stanza, "content-index-icons", nullptr, &vx_cfg.content_index_icons, 0, 1},
    {cfg_stanza, "content-cache", nullptr, &vx_cfg.content_cache, 0, 1},
    {cfg_stanza, "filter-url", nullptr, &vx_cfg.filter_url, 0, 1},
    {cfg_stanza, "filter-content-types", nullptr, &vx_cfg.filter_content_types, 0, 1},
    {cfg_stanza, "ssl-qop-mgmt-hosts", nullptr, &vx_cfg.ssl_qop_mgmt_hosts, 0, 1},
    {cfg_stanza, "ssl-qop-mgmt-networks", nullptr, &vx_cfg.ssl_qop_mgmt_networks, 0, 1},
    {cfg_stanza, "ssl-qop-mgmt-default", nullptr, &vx_cfg.ssl_qop_mgmt_default, 0, 1},
    {cfg_stanza, "filter-schemes", nullptr, &vx_cfg.filter_schemes, 0, 1},
    {cfg_stanza, "cgi-types", nullptr, &vx_cfg.cgi_types, 0, 1},
    {cfg_stanza, "cgi-environment-variables", nullptr, &vx_cfg.cgi_environment_variables, 0, 1},
    {cfg_stanza, "authentication-mechanisms", nullptr, &vx_cfg.authentication_mechanisms, 0, 1},
    {cfg_stanza, "authentication-levels", nullptr, &vx_cfg.authentication_levels, 0, 1},
    {cfg_stanza, "auth-headers", nullptr, &vx_cfg.auth_headers, 0, 1},
    {cfg_stanza, "illegal-url-substrings", nullptr, &vx_cfg.illegal_url_substrings, 0, 1},
    {cfg_stanza, "enable-redirects", nullptr, &vx_cfg.enable_redirects, 0, 1},
    {cfg_stanza, "credential-refresh-attributes", nullptr, &vx_cfg.credential_refresh_attributes, 0, 1},
    {cfg_stanza, "compress-user-agents", nullptr, &vx_cfg.compress_user_agents, 0, 1},
    {cfg_stanza, "compress-mime-types", nullptr, &vx_cfg.compress_mime_types, 0, 1},
    {cfg_stanza, "interfaces", nullptr, &vx_cfg.interfaces, 0, 1},
    {cfg_stanza, "filter-advanced-encodings", nullptr, &vx_cfg.filter_advanced_encodings, 1, 1},
    {cfg_stanza, "process-root-filter", nullptr, &vx_cfg.process_root_filter, 1, 1},
    {cfg_stanza, "header-names", nullptr, &vx_cfg.header_names, 1, 1},
    {cfg_stanza, "local-response-macros", nullptr, &vx_cfg.local_response_macros, 1, 1},
    {cfg_stanza, "eai-trigger-urls", nullptr, &vx_cfg.eai_trigger_urls, 1, 1},
    {cfg_stanza, "auth-cookies", nullptr, &vx_cfg.auth_cookies, 1, 1},
    {cfg_stanza, "filter-events", nullptr, &vx_cfg.filter_events, 1, 1},
    {cfg_stanza, "filter-request-headers", nullptr, &vx_cfg.filter_request_headers, 1, 1},
    {cfg_stanza, "preserve-cookie-names", nullptr, &vx_cfg.preserve_cookie_names, 1, 1},
    {cfg_stanza, "audit-mime-types", nullptr, &vx_cfg.audit_mime_types, 1, 1},
    {cfg_stanza, "audit-response-codes", nullptr, &vx_cfg.audit_response_codes, 1, 1},
    {cfg_stanza, "user-agents", nullptr, &vx_cfg.user_agents, 1, 1},
};

config_item g_path_items[] = {
    {cfg_text, "server", "dynurl-map", &vx_cfg.server_dynurl_map, 1, 1},
    {cfg_text, "content", "error-dir", &vx_cfg.content_error_dir, 0, 1},
    {cfg_text, "acnt-mgt", "mgt-pages-root", &vx_cfg.acnt_mgt_mgt_pages_root, 0, 1},
    {cfg_text, "junction", "junction-db", &vx_cfg.junction_junction_db, 0, 1},
    {cfg_text, "junction", "jmt-map", &vx_cfg.junction_jmt_map, 0, 1},
};

}  // namespace

config_item* config_main_items() {
    return g_main_items;
}
uint32_t config_main_item_count() {
    return sizeof(g_main_items) / sizeof(g_main_items[0]);
}
config_item* config_path_items() {
    return g_path_items;
}
uint32_t config_path_item_count() {
    return sizeof(g_path_items) / sizeof(g_path_items[0]);
}

void config_report_error(const char* text, const char* stanza, const char* key,
                         const char* value) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kConfigError, "%s", text);
    vx_config_log_place(stanza, key, value, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR);
    exit(1);  // reached only when a test hook took the place of the log's exit
}

void config_report_bad_item(const char* stanza, const char* key) {
    std::string text = std::string("[") + (stanza != nullptr ? stanza : "") + "]" +
                       (key != nullptr ? key : "");
    config_report_error(text.c_str(), stanza, key);
}

void config_report_bad_value(const char* stanza, const char* key, const char* value) {
    std::string text = std::string("[") + stanza + "] " + key + " = " +
                       (value != nullptr ? value : "");
    config_report_error(text.c_str(), stanza, key);
}

void config_read_items(const char* path) {
    vx_set_config_file_path(path);
    if (!config_check_file(path, true) ||
        !config_item_load(path, g_main_items, config_main_item_count()) ||
        !config_item_load(path, g_path_items, config_path_item_count())) {
        exit(1);
    }
    config_derive_settings(path);
}

void config_load(const char* path) {
    ksw_lock__create(reinterpret_cast<ksw_lock**>(&vx_cfg.content_mime_types.reserved), __FILE__,
                     __LINE__);
    ksw_lock__create(reinterpret_cast<ksw_lock**>(&vx_cfg.content_encodings.reserved), __FILE__,
                     __LINE__);
    ksw_lock__create(reinterpret_cast<ksw_lock**>(&vx_cfg.content_index_icons.reserved),
                     __FILE__, __LINE__);
    config_read_items(path);
    uint32_t status = ICAPServerTable_load(path);
    if (status == 0) {
        status = vxadi_load();
    }
    if (status != 0) {
        const char* text = vrweb_builtin_msg_text(status);
        fprintf(stderr, "%s\n", text != nullptr ? text : "configuration load failed");
        exit(1);  // a refused file, as every other refusal
    }
}

void config_unload() {
    vxadi_free();
}

namespace {

// True when the stanza reader finds the entry in the file (a file it cannot open counts as
// found: the load reports it).
bool entry_found(const char* path, const char* stanza, const char* key) {
    int error = 0;
    stzFile* h = stzFileOpen(path, STZ_READ, &error);
    if (h == nullptr) {
        return true;
    }
    const bool found = stzMoveEntry(h, stanza, key) == 1;
    stzFileClose(h);
    return found;
}

char* load_single(const char* path, const char* stanza, const char* key, bool optional) {
    // These loads come before the upgrade and the main load: when a required entry cannot be
    // found, a refused line or a misspelt name is said first, naming the file and the line.
    if (!optional && !entry_found(path, stanza, key) && !config_check_file(path, false)) {
        exit(1);
    }
    char* value = nullptr;
    config_item item{cfg_text, stanza, key, &value, static_cast<unsigned char>(optional ? 1 : 0),
                     1};
    if (!config_item_load(path, &item, 1)) {
        exit(1);
    }
    return value;
}

const config_item* first_row(const char* stanza) {
    if (stanza == nullptr) {
        return nullptr;
    }
    for (const config_item& row : g_main_items) {
        if (strcmp(row.stanza, stanza) == 0) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

char* config_root_path(const char* root, const char* value) {
    if (value == nullptr) {
        return nullptr;
    }
    if (*value == '\0' || *value == '/' || root == nullptr || *root == '\0') {
        return strdup(value);
    }
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return strdup((base + "/" + value).c_str());
}

namespace {

// A path of the file as every start-up step takes it: against the server root when relative.
char* load_path(const char* path, const char* stanza, const char* key, bool optional) {
    char* value = load_single(path, stanza, key, optional);
    if (value == nullptr || *value == '\0' || *value == '/') {
        return value;
    }
    char* root = load_single(path, "server", "server-root", false);
    char* absolute = config_root_path(root, value);
    free(root);
    free(value);
    return absolute;
}

}  // namespace

char* config_get_server_log(const char* path) {
    return load_path(path, "logging", "server-log", false);
}

char* config_get_pid_file(const char* path) {
    return load_path(path, "server", "unix-pid-file", false);
}

char* config_get_instance_name(const char* path) {
    return load_single(path, "vexgard-config", "instance-name", false);
}

char* config_get_request_module_library(const char* path) {
    return load_path(path, "server", "request-module-library", true);
}

bool config_stanza_is_whole(const char* stanza) {
    const config_item* row = first_row(stanza);
    return row != nullptr && row->type == cfg_stanza;
}

int config_stanza_is_optional(const char* stanza) {
    const config_item* row = first_row(stanza);
    return row != nullptr && row->type == cfg_stanza ? row->optional : 0;
}

int config_item_is_optional(const char* stanza, const char* key) {
    if (stanza == nullptr || key == nullptr) {
        return 0;
    }
    for (const config_item& row : g_main_items) {
        if (row.key != nullptr && strcmp(row.stanza, stanza) == 0 && strcmp(row.key, key) == 0) {
            return row.optional;
        }
    }
    return 0;
}
