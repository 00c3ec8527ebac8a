// The reverse proxy's process-wide configuration settings: one field per item of the
// configuration item tables (named after its stanza and key), with its built-in default, and
// the settings derived from them at start-up. The configuration load owns every field: it
// fills them once on the start-up thread before any listener opens; everyone else reads them
// without locks afterwards. Texts and arrays the loader allocates live for the process.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "webruntime/webcore/config_item.h"

class NameValueListArrayList;

// The loader's whole-stanza record: guard lock, entry count, entries, one past the last.
using config_stanza_table = config_stanza_entries;

// Item kinds of the configuration tables (the loader's codes).
enum : uint32_t {
    cfg_text = CONFIG_ITEM_STRING,
    cfg_text_or_null = CONFIG_ITEM_STRING_OR_NULL,
    cfg_short = CONFIG_ITEM_INT16,
    cfg_int = CONFIG_ITEM_INT32,
    cfg_int_alt = CONFIG_ITEM_INT32_ALT,
    cfg_byte_switch = CONFIG_ITEM_BOOL,
    cfg_multi = CONFIG_ITEM_MULTI,
    cfg_stanza = CONFIG_ITEM_STANZA,
    cfg_zstring = CONFIG_ITEM_ZUTF8,
    cfg_protected = CONFIG_ITEM_ADMIN_STRING,
    cfg_switch = CONFIG_ITEM_BOOL_INT,
    cfg_int64 = CONFIG_ITEM_INT64,
};

// Settings read from the instance configuration file.
struct vx_config_settings {
    char* icons_backicon;
    char* icons_diricon;
    char* icons_unknownicon;
    config_stanza_table content_mime_types;
    char* content_mime_types_deftype;
    int32_t server_ipv6_support;
    int32_t server_chunk_responses;
    int32_t server_http;
    int32_t server_https;
    int32_t server_dynurl_allow_large_posts;
    int32_t server_pre_410_compatible_tokens;
    int32_t server_pre_510_compatible_tokens;
    int32_t server_preserve_base_href;
    int32_t server_late_lockout_notification;
    int32_t server_reject_request_transfer_encodings;
    int32_t server_preserve_p3p_policy;
    int32_t server_client_connect_timeout;
    int32_t server_worker_threads;
    int32_t server_max_idle_persistent_connections;
    int32_t server_max_client_read;
    int32_t server_request_body_max_read;
    int32_t server_request_max_cache;
    int32_t server_io_buffer_size;
    char* server_server_root;
    char* server_persistent_con_timeout;
    char* server_ip_support_level;
    char* server_http_port;
    char* server_https_port;
    char* server_server_name;
    char* server_unix_user;
    char* server_unix_group;
    char* server_unix_pid_file;
    char* server_utf8_url_support_enabled;
    char* server_utf8_form_support_enabled;
    char* server_utf8_qstring_support_enabled;
    char* server_process_root_requests;
    int32_t server_disable_timeout_reduction;
    int32_t server_use_select = 1;
    int32_t server_filter_nonhtml_as_xhtml;
    int32_t server_use_http_only_cookies = 1;
    int32_t server_retain_root_groups;
    int32_t server_cache_host_header = 1;
    int32_t server_disable_req_caching;
    int32_t server_reuse_cached_cookies;
    int32_t server_suppress_dynurl_parsing_of_posts;
    int32_t server_enable_ie6_2gb_downloads;
    int32_t server_strip_www_authenticate_headers = 1;
    int32_t server_allow_unsolicited_logins = 1;
    int32_t server_double_byte_encoding;
    int32_t server_decode_query = 1;
    int32_t server_validate_query_as_ga;
    int32_t server_slash_before_query_on_redirect;
    int32_t server_use_302_for_redirects;
    int32_t server_round_trip_test_lcp = 1;
    int32_t server_suppress_server_identity;
    int32_t server_not_modified_no_entity_headers;
    int32_t server_suppress_backend_server_identity;
    int32_t server_pre_410_cookie_handling;
    int32_t server_pre_410_cookies_handling;
    int32_t server_uri_encode_all_fsso_args;
    int32_t server_pre_611_ba_auth_handling;
    int32_t server_preserve_base_href2;
    int32_t server_disable_iz13881;
    int32_t server_unalias_directory_traversal_characters = 1;
    int32_t server_allow_unauth_ba_supply;
    int32_t server_fix_reauth_authnlevel_macro = 1;
    int32_t server_use_existing_username_macro_in_custom_redirects;
    int32_t server_authorize_jct_point_reqs = 1;
    int32_t server_azn_rule_allow_large_posts;
    int32_t server_azn_rule_allow_unquoted_xml;
    int32_t server_azn_rule_allow_malformed_args;
    int32_t server_internalerror_for_serviceunavailable;
    int32_t server_strict_content_length_parsing = 1;
    int32_t server_redirect_using_relative;
    int32_t server_trailing_slash_redirect_using_relative = 1;
    int32_t server_trailing_slash_redirect_return_301;
    int32_t server_reject_invalid_host_header = 1;
    int32_t server_fix_location_header_for_http10 = 1;
    int32_t server_allow_shift_jis_chars;
    int32_t server_disable_iv17333;
    int32_t server_clear_cached_sso_tokens_on_reauth = 1;
    int32_t server_clear_cookie_jar_on_reauth = 1;
    int32_t server_cope_with_pipelined_request = 1;
    int32_t server_use_compress_user_agent_in_caching = 1;
    int32_t server_allow_linux_cores;
    int32_t server_force_tag_value_prefix = 1;
    int32_t server_ignore_missing_last_chunk;
    int32_t server_capitalize_content_length;
    int32_t server_send_header_ba_first;
    int32_t server_send_header_spnego_first;
    int32_t server_disable_advanced_filtering;
    int32_t server_adv_filt_zero_search;
    int32_t server_adv_filt_force_script;
    int32_t server_cfgdb_archive = 1;
    int32_t server_disallow_trailing_spaced_usernames;
    int32_t server_intra_connection_timeout;
    int32_t server_reserve_file_descriptors;
    int32_t server_max_file_descriptors = 2048;
    int32_t server_concurrent_file_descriptor_opens = 32;
    int32_t server_connection_request_limit = 100;
    int16_t server_concurrent_session_threads_soft_limit;
    int16_t server_concurrent_session_threads_hard_limit;
    char* server_request_module_library;
    char* server_web_http_port;
    char* server_web_http_protocol;
    char* server_http_method_disabled_local;
    char* server_http_method_disabled_remote;
    char* server_web_https_port;
    char* server_web_https_protocol;
    char* server_tag_value_missing_attr_tag = const_cast<char*>("NOT_FOUND");
    char* server_auth_challenge_type;
    char* server_network_interface;
    char* server_web_host_name;
    char* server_jctdb_base_path;
    char* server_cfgdb_base_path;
    char** server_restricted_user_agent;
    char** server_trusted_delegating_peers;  // client addresses that may send "kq-ssl-jct"
    char* content_doc_root;
    char* content_directory_index;
    int32_t content_utf8_template_macros_enabled = 1;
    int32_t content_strict_macro_filtering = 1;
    int32_t content_filter_failreason = 1;
    int32_t content_error_page_always_include_body;
    int32_t content_http_delete_allow_body;
    char* content_delete_trash_dir;
    int32_t cgi_cgi_timeout;
    int32_t logging_agents;
    int32_t logging_referers;
    int32_t logging_requests;
    int32_t logging_gmt_time;
    int32_t logging_log_invalid_requests;
    int32_t logging_flush_time;
    int64_t logging_max_size;
    char* logging_config_data_log;
    char* logging_agents_file;
    char* logging_referers_file;
    char* logging_requests_file;
    char* logging_request_log_format;
    int32_t logging_correct_xml_quoting = 1;
    int32_t logging_standardize_referer_headers;
    int32_t logging_log_client_port;
    int32_t acnt_mgt_enable_secret_token_validation;
    int32_t acnt_mgt_client_notify_tod;
    char* acnt_mgt_logout;
    char* acnt_mgt_login_success;
    char* acnt_mgt_passwd_change;
    char* acnt_mgt_passwd_warn;
    char* acnt_mgt_passwd_warn_failure;
    char* acnt_mgt_account_inactivated;
    char* acnt_mgt_passwd_expired;
    char* acnt_mgt_html_redirect;
    char* acnt_mgt_too_many_sessions;
    char* acnt_mgt_account_locked;
    char* acnt_mgt_passwd_change_success;
    char* acnt_mgt_passwd_change_failure;
    char* acnt_mgt_help;
    char* acnt_mgt_login;
    char* acnt_mgt_certificate_login;
    char* acnt_mgt_token_login;
    char* acnt_mgt_next_token;
    char* acnt_mgt_switch_user;
    char* acnt_mgt_cert_failure;
    char* acnt_mgt_cert_stepup_http;
    char* acnt_mgt_stepup_login;
    char* acnt_mgt_temp_cache_response;
    int32_t acnt_mgt_login_redirect_after_chpass;
    int32_t acnt_mgt_use_filename_for_qvmslogout;
    int32_t acnt_mgt_use_filename_for_all_mgt_pages;
    int32_t acnt_mgt_enable_html_redirect;
    int32_t acnt_mgt_account_expiry_notification;
    int32_t acnt_mgt_change_password_auth;
    int32_t acnt_mgt_allow_unauthenticated_logout;
    int32_t acnt_mgt_use_restrictive_logout_filenames = 1;
    int32_t acnt_mgt_enable_passwd_warn = 1;
    int32_t acnt_mgt_enable_local_response_redirect;
    int32_t acnt_mgt_redirect_to_root_for_qvms = 1;
    char* acnt_mgt_login_redirect_page;
    char** acnt_mgt_single_signoff_uri;
    char** acnt_mgt_allowed_referers;
    char** acnt_mgt_http_rsp_header;
    char* local_response_redirect_local_response_redirect_uri;
    int32_t junction_match_vhj_first;
    int32_t junction_worker_thread_hard_limit;
    int32_t junction_worker_thread_soft_limit;
    int32_t junction_http_timeout;
    int32_t junction_https_timeout;
    int32_t junction_ping_time;
    int32_t junction_io_buffer_size;
    int32_t junction_max_vexgard_header_size;
    char* junction_basicauth_dummy_passwd;
    int32_t junction_share_cookies;
    int32_t junction_adjust_referer;
    int32_t junction_dynamic_addresses;
    int32_t junction_leave_dollar_off_version;
    int32_t junction_failover_on_read = 1;
    int32_t junction_no_remote_jct_error_status_codes;
    int32_t junction_block_vhj_prot_obj_in_uri = 1;
    int32_t junction_jct_ocsp_enable;
    int32_t junction_jct_ocsp_nonce_generation_enable;
    int32_t junction_jct_ocsp_nonce_check_enable;
    int32_t junction_jct_ocsp_retrieve_via_get;
    int32_t junction_jct_use_legacy_javascript;
    // Towards junctions as towards clients: SSL v2/v3 and TLS 1.0/1.1 stay off unless the
    // file turns them on.
    int32_t junction_disable_ssl_v2 = 1;
    int32_t junction_disable_ssl_v3 = 1;
    int32_t junction_disable_tls_v1 = 1;
    int32_t junction_disable_tls_v11 = 1;
    int32_t junction_disable_tls_v12;
    int32_t junction_encode_cookie_slashes = 1;
    int32_t junction_dont_reprocess_jct_404s;
    int32_t junction_reprocess_root_jct_404s;
    int32_t junction_fix_broken_cookie_path_check = 1;
    int32_t junction_mangle_path_into_cookie_name;
    int32_t junction_pre_610_compatible_junction_behavior;
    int32_t junction_insert_client_real_ip_for_option_r;
    int32_t junction_hostname_aliasing;
    int32_t junction_allow_backend_domain_cookies;
    int32_t junction_validate_backend_domain_cookies = 1;
    int32_t junction_support_virtual_host_domain_cookies = 1;
    int32_t junction_use_new_stateful_on_error;
    int32_t junction_pass_http_only_cookie_attr;
    int32_t junction_disable_local_junctions;
    int32_t junction_enable_local_junction_scripts = 1;
    int32_t junction_mangle_domain_cookies;
    int32_t junction_recovery_ping_time;
    int32_t junction_persistent_failover_on_read = 1;
    int32_t junction_crl_ldap_server_port;
    int32_t junction_jct_ocsp_max_response_size;
    int32_t junction_jct_ssl_reneg_warning_rate;
    int32_t junction_max_jct_read = 65536;
    int32_t junction_max_cached_persistent_connections;
    int32_t junction_persistent_con_timeout = 5;
    int32_t junction_delete_timeout = 50;
    int16_t junction_jct_ocsp_proxy_server_port;
    char* junction_ping_method;
    char* junction_ping_uri = const_cast<char*>("/");
    char* junction_response_code_rules;
    char* junction_managed_cookies_list;
    char* junction_reset_cookies_list;
    char* junction_crl_ldap_server;
    char* junction_crl_ldap_user;
    char* junction_local_junction_file_path;
    char* junction_jct_cert_keyfile;
    char* junction_jct_cert_keyfile_stash;
    char* junction_jct_ocsp_url;
    char* junction_jct_ocsp_request_sigkeylabel;
    char* junction_zorb_base_path;
    char* junction_fsso_base_path;
    char* junction_jct_ocsp_request_sigalg;
    char* junction_jct_ocsp_proxy_server_name;
    char* junction_jct_undetermined_revocation_cert_action;
    char* junction_crl_ldap_user_password;
    char* junction_jct_cert_keyfile_pwd;
    int32_t script_filtering_hostname_junction_cookie;
    int32_t script_filtering_decouple_from_cookie = 1;
    int32_t script_filtering_script_filter;
    int32_t script_filtering_rewrite_absolute_with_absolute;
    int32_t script_filtering_support_cdata_in_scripts;
    int32_t vyq_cache_vyq_cache_enabled;
    int32_t vyq_cache_vyq_cache_entry_lifetime;
    int32_t vyq_cache_vyq_cache_entry_idle_timeout;
    int32_t vyq_cache_vyq_cache_size;
    int32_t zorb_cache_zorb_cache_enabled;
    int32_t zorb_cache_zorb_cache_entry_lifetime;
    int32_t zorb_cache_zorb_cache_entry_idle_timeout;
    int32_t zorb_cache_zorb_cache_size;
    char* aznapi_configuration_ks_user_name;
    char* aznapi_configuration_azn_server_name;
    char* aznapi_configuration_ks_user_pwd;
    char* aznapi_configuration_audit_session_id_key;  // key of the audit records' session ids
    int32_t aznapi_configuration_pre_600_authentication_auditing;
    int32_t aznapi_configuration_http_audit_detailed_status = 1;
    char* aznapi_configuration_trace_admin_args;
    char** aznapi_configuration_stats;
    char* ba_ba_auth;
    int32_t ba_enforce_ba_header;
    char* ba_basic_auth_realm;
    int32_t spnego_use_domain_qualified_name;
    char* spnego_spnego_auth;
    char* spnego_spnego_krb_keytab_file;
    char** spnego_spnego_krb_service_name;
    char* forms_forms_auth;
    int32_t forms_allow_empty_form_fields;
    char* forms_default_login_form_type;
    char* token_token_auth;
    int32_t certificate_cert_prompt_max_tries;
    char* certificate_accept_client_certs;
    int32_t certificate_disable_cert_login_page;
    int32_t certificate_omit_root_cert;
    int32_t certificate_always_map_certfailure_required;
    int32_t certificate_cert_cache_max_entries;
    int32_t certificate_cert_cache_timeout;
    char* certificate_eai_uri;
    char** certificate_eai_data;
    char* http_headers_http_headers_auth;
    char* ipaddr_ipaddr_auth;
    int32_t mpa_mpa;
    char* cdsso_cdsso_auth;
    char* cdsso_cdsso_create;
    int32_t cdsso_use_utf8 = 1;
    int32_t cdsso_default_tokens_use_argument = 1;
    int32_t cdsso_clean_cdsso_urls;
    char* cdsso_cdsso_argument;
    int32_t failover_enable_failover_cookie_for_domain;
    int32_t failover_failover_include_session_id;
    char* failover_failover_auth;
    int32_t failover_send_cookies_on_cold_passwd = 1;
    int32_t failover_reissue_missing_failover_cookie;
    int32_t failover_clean_ecsso_urls_for_failover;
    char* failover_failover_cookie_domain;
    int32_t ssl_qop_ssl_qop_mgmt;
    char* e_community_sso_e_community_sso_auth;
    int32_t e_community_sso_is_master_authn_server;
    int32_t e_community_sso_ecsso_allow_unauth = 1;
    int32_t e_community_sso_ec_cookie_token_privacy;
    int32_t e_community_sso_ec_cookie_token_integrity;
    int32_t e_community_sso_disable_ec_cookie;
    int32_t e_community_sso_handle_auth_failure_at_mas;
    int32_t e_community_sso_use_utf8 = 1;
    int32_t e_community_sso_clean_ecsso_urls = 1;
    int32_t e_community_sso_cache_requests_for_ecsso;
    int32_t e_community_sso_default_tokens_use_argument = 1;
    int32_t e_community_sso_ecsso_propagate_errors;
    int32_t e_community_sso_disable_qvmspasswd_for_ecsso;
    int32_t e_community_sso_ec_cookie_lifetime;
    char* e_community_sso_e_community_name;
    char* e_community_sso_master_authn_server;
    char* e_community_sso_ec_cookie_domain;
    char* e_community_sso_vf_url;
    char* e_community_sso_vf_argument;
    char* e_community_sso_master_http_port = const_cast<char*>("80");
    char* e_community_sso_master_https_port = const_cast<char*>("443");
    int32_t eai_retain_eai_session;
    int32_t eai_eai_verify_user_identity;
    int32_t eai_eai_redir_url_priority;
    char* eai_eai_auth = const_cast<char*>("none");
    char* eai_eai_pac_header;
    char* eai_eai_pac_svc_header;
    char* eai_eai_user_id_header;
    char* eai_eai_session_id_header;
    char* eai_eai_auth_level_header;
    char* eai_eai_xattrs_header;
    char* eai_eai_redir_url_header;
    char* eai_eai_flags_header;
    char* zorb_zorb_auth;
    int32_t zorb_use_full_dn = 1;
    int32_t zorb_update_cookie = -1;
    char* zorb_keyfile;
    char* zorb_keyfile_password;
    char* zorb_cookie_name;
    char* zorb_cookie_domain;
    char* zorb_jct_zorb_cookie_name;
    char* zorb_keyfile_password_protected;
    int32_t reauthentication_terminate_on_reauth_lockout;
    int32_t reauthentication_reauth_for_inactive;
    int32_t reauthentication_replace_inactive_cred = 1;
    int32_t reauthentication_reauth_reset_lifetime;
    int32_t reauthentication_reauth_with_failover = 1;
    int32_t reauthentication_reauth_at_any_level;
    int32_t reauthentication_eai_old_reauth_compat;
    int32_t reauthentication_reauth_extend_lifetime;
    int32_t session_user_session_ids_include_replica_set;
    int32_t session_logout_remove_cookie;
    int32_t session_use_same_session;
    int32_t session_dsess_enabled;
    int32_t session_enforce_max_sessions_policy;
    int32_t session_prompt_for_displacement;
    int32_t session_register_authentication_failures;
    int32_t session_require_mpa;
    int32_t session_timeout;
    int32_t session_temp_session_max_lifetime;
    int32_t session_dsess_last_access_update_interval;
    char* session_tcp_session_cookie_name;
    char* session_ssl_session_cookie_name;
    char* session_standard_junction_replica_set;
    char* session_temp_session_cookie_name;
    int32_t session_user_session_ids;
    char* session_user_session_id_key_file;  // sealing key of user session identifiers
    int32_t session_ssl_id_sessions;
    int32_t session_resend_vexgard_cookies;
    int32_t session_reauth_sends_session_cookie;
    int32_t session_session_id_add_incrementer;
    int32_t session_login_update_session_cookie = 1;
    int32_t session_user_session_ids_with_expired_pwd = 1;
    int32_t session_update_session_cookie_in_login_request;
    int32_t session_temp_session_one_time_use;
    int32_t session_enforce_local_max_sessions_policy;
    int32_t session_replicate_transient_session_state;
    int32_t session_allow_inactive_sess_mgmt;
    int32_t session_error_on_pipelined_request;
    int32_t session_create_unauth_sessions;
    int32_t session_send_constant_sess;
    int32_t session_shared_domain_cookie;
    char* session_shared_domain_cookie_key;  // key of the shared cookies' instance part
    int32_t session_max_entries;
    int32_t session_inactive_timeout;
    int32_t session_max_timeout_flush_interval;
    char* dsess_dsess_replica_name;
    char* brannock_config_file;
    int32_t ssl_ssl_v2_timeout;
    int32_t ssl_ssl_v3_timeout;
    int32_t ssl_trv_crl_cache_size;
    int32_t ssl_trv_crl_cache_entry_lifetime;
    char* ssl_vexgard_cert_keyfile;
    // SSL v2/v3 and TLS 1.0/1.1 stay off unless the file turns them on.
    int32_t ssl_disable_ssl_v2 = 1;
    int32_t ssl_disable_ssl_v3 = 1;
    int32_t ssl_disable_tls_v1 = 1;
    int32_t ssl_disable_tls_v11 = 1;
    int32_t ssl_disable_tls_v12;
    int32_t ssl_fips_mode_processing;
    int32_t ssl_extended_cert_error;
    int32_t ssl_suppress_client_ssl_errors;
    int32_t ssl_pkcs11_symmetric_cipher_support;
    int32_t ssl_neg_delay_fix_disable;
    int32_t ssl_disable_ncipher_bsafe;
    int32_t ssl_disable_rainbow_bsafe;
    int32_t ssl_enable_duplicate_ssl_dn_not_found_msgs = 1;
    int32_t ssl_ocsp_enable;
    int32_t ssl_ocsp_nonce_generation_enable;
    int32_t ssl_ocsp_nonce_check_enable;
    int32_t ssl_ocsp_retrieve_via_get;
    int32_t ssl_crl_ldap_server_port;
    int32_t ssl_ssl_max_entries;
    int32_t ssl_ocsp_max_response_size;
    int16_t ssl_ocsp_proxy_server_port;
    char* ssl_vexgard_cert_keyfile_stash;
    char* ssl_vexgard_cert_keyfile_label;
    char* ssl_ssl_local_domain;
    char* ssl_crl_ldap_server;
    char* ssl_crl_ldap_user;
    char* ssl_base_crypto_library = const_cast<char*>("Default");
    char* ssl_pkcs11_driver_path;
    char* ssl_pkcs11_token_label;
    char* ssl_ocsp_url;
    char* ssl_ocsp_request_sigkeylabel;
    char* ssl_ocsp_request_sigalg;
    char* ssl_ocsp_proxy_server_name;
    char* ssl_undetermined_revocation_cert_action;
    char** ssl_vexgard_cert_keyfile_sni;
    char* ssl_vexgard_cert_keyfile_pwd;
    char* ssl_crl_ldap_user_password;
    char* ssl_pkcs11_token_pwd;
    char* manager_management_domain;
    int32_t arm_enable;
    int32_t arm_enable_arm;
    int32_t arm_report_transactions;
    int32_t arm_accept_correlators;
    char* arm_correlator_header = const_cast<char*>("arm_correlator");
    char* arm_library;
    char* arm_app_group;
    char* arm_app_instance;
    int32_t step_up_verify_step_up_user;
    int32_t step_up_show_all_auth_prompts;
    int32_t step_up_retain_stepup_session;
    int32_t step_up_step_up_at_higher_level;
    int32_t query_contents_query_contents_uriencoded;
    char* vexgard_config_instance_name;
    char* meta_info_version;
    char* meta_info_server_type = const_cast<char*>("software");
    config_stanza_table e_community_domains;
    config_stanza_table session_http_headers;
    config_stanza_table azn_decision_info;
    config_stanza_table replica_sets;
    config_stanza_table session_cookie_domains;
    config_stanza_table http_transformations;
    config_stanza_table content_encodings;
    config_stanza_table content_index_icons;
    config_stanza_table content_cache;
    config_stanza_table filter_url;
    config_stanza_table filter_content_types;
    config_stanza_table ssl_qop_mgmt_hosts;
    config_stanza_table ssl_qop_mgmt_networks;
    config_stanza_table ssl_qop_mgmt_default;
    config_stanza_table filter_schemes;
    config_stanza_table cgi_types;
    config_stanza_table cgi_environment_variables;
    config_stanza_table authentication_mechanisms;
    config_stanza_table authentication_levels;
    config_stanza_table auth_headers;
    config_stanza_table illegal_url_substrings;
    config_stanza_table enable_redirects;
    config_stanza_table credential_refresh_attributes;
    config_stanza_table compress_user_agents;
    config_stanza_table compress_mime_types;
    config_stanza_table interfaces;
    config_stanza_table filter_advanced_encodings;
    config_stanza_table process_root_filter;
    config_stanza_table header_names;
    config_stanza_table local_response_macros;
    config_stanza_table eai_trigger_urls;
    config_stanza_table auth_cookies;
    config_stanza_table filter_events;
    config_stanza_table filter_request_headers;
    config_stanza_table preserve_cookie_names;
    config_stanza_table audit_mime_types;
    config_stanza_table audit_response_codes;
    config_stanza_table user_agents;
    char* server_dynurl_map;
    char* content_error_dir;
    char* acnt_mgt_mgt_pages_root;
    char* junction_junction_db;
    char* junction_jmt_map;
    char* logging_server_log;
};

// Settings derived from the ones above after the load.
struct vx_derived_settings {
    char* tcp_session_cookie_name2 = nullptr;  // [session] tcp-session-cookie-name + "_2"
    char* ssl_session_cookie_name2 = nullptr;  // [session] ssl-session-cookie-name + "_2"
    int32_t ip_support_level = 2;              // 1 displaced-only, 2 generic-only, 3 both
    int32_t utf8_url_support = 1;              // 0 no, 1 yes, 2 auto
    int32_t utf8_form_support = 1;
    int32_t utf8_qstring_support = 0;
    int32_t base_crypto_library = 548;  // 546 RSA, 547 ICC, 548 Default
    int32_t process_root_requests = 2;  // 0 never, 1 filter, 2 always
    int32_t ssl_ocsp_sigalg = 0;        // 1 RSAMD5, 2 RSASHA1
    int32_t ssl_undetermined_revocation_action = 0;  // 0 ignore, 1 log, 2 reject
    int32_t jct_ocsp_sigalg = 0;
    int32_t jct_undetermined_revocation_action = 0;
    int32_t server_persistent_con_timeout = 0;  // [server] persistent-con-timeout as a number
    int32_t session_id_from_header_http = 0;    // [session-http-headers] names "http"
    int32_t session_id_from_header_https = 0;   // [session-http-headers] names "https"
    uint32_t local_response_redirect_uri_length = 0;
    char* local_host_name = nullptr;
    char* server_host_name = nullptr;
    char* canonical_host_name = nullptr;
    std::set<std::string> disabled_methods_local;
    std::set<std::string> disabled_methods_remote;
    NameValueListArrayList* interfaces = nullptr;  // the records of [interfaces]

    // Per authentication mechanism: offered on HTTP, on HTTPS.
    int32_t auth_token[2] = {}, auth_forms[2] = {}, auth_ba[2] = {}, auth_spnego[2] = {},
            auth_http_headers[2] = {}, auth_ipaddr[2] = {}, auth_failover[2] = {},
            auth_zorb[2] = {}, auth_cdsso[2] = {}, auth_cdsso_create[2] = {}, auth_ecsso[2] = {},
            auth_eai[2] = {};
    int32_t auth_offered_http = 0;
    int32_t auth_offered_https = 0;
    uint16_t ecsso_master_http_port = 0;
    uint16_t ecsso_master_https_port = 0;
    // [certificate] eai-data; ends with an all-zero entry.
    struct cert_data {
        uint32_t id;
        char* header;
        uint32_t header_length;
    };
    cert_data* eai_cert_data = nullptr;
    // [header-names]; ends with an entry whose header is null.
    struct header_name {
        uint32_t kind;  // 0 server-name, 1 client-ip-v4, 2 client-ip-v6, 3 host-name, 4 httphdr{}
        char* header;
        char* attribute;
    };
    header_name* header_names = nullptr;
    // [acnt-mgt] http-rsp-header: a header per response-page macro slot, and the headers that
    // carry credential attributes.
    static constexpr int kMacroSlots = 29;
    std::string rsp_header_macros[kMacroSlots];
    std::map<std::string, std::string> rsp_header_credattrs;
};

extern vx_config_settings vx_cfg;
extern vx_derived_settings vx_derived;
