#pragma once
// WebKitGTK, loaded when the first web view needs it rather than when the
// program starts: its libraries (WebKit, JavaScriptCore, libsoup and the
// hundred they pull in) take most of a start's loading, and a start in the
// tray shows no page. The page host calls WebKit only through this table.
// Main thread only, as WebKit itself.

#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/loaded_library.hpp"

namespace tessavon::platform {

// The WebKit functions the page host calls, by name.
#define TESSAVON_WEBKIT_FUNCTIONS(F)                                        \
  F(jsc_value_get_context)                                                  \
  F(jsc_value_is_string)                                                    \
  F(jsc_value_is_undefined)                                                 \
  F(jsc_value_new_string)                                                   \
  F(jsc_value_to_json)                                                      \
  F(jsc_value_to_string)                                                    \
  F(soup_message_headers_append)                                            \
  F(soup_message_headers_get_content_disposition)                           \
  F(soup_message_headers_new)                                               \
  F(webkit_download_cancel)                                                 \
  F(webkit_download_error_quark)                                            \
  F(webkit_download_get_request)                                            \
  F(webkit_download_get_web_view)                                           \
  F(webkit_download_set_allow_overwrite)                                    \
  F(webkit_download_set_destination)                                        \
  F(webkit_memory_pressure_settings_free)                                   \
  F(webkit_memory_pressure_settings_new)                                    \
  F(webkit_memory_pressure_settings_set_memory_limit)                       \
  F(webkit_memory_pressure_settings_set_poll_interval)                      \
  F(webkit_navigation_action_get_request)                                   \
  F(webkit_navigation_action_is_user_gesture)                               \
  F(webkit_navigation_policy_decision_get_navigation_action)                \
  F(webkit_policy_decision_download)                                        \
  F(webkit_policy_decision_ignore)                                          \
  F(webkit_policy_decision_use)                                             \
  F(webkit_response_policy_decision_get_request)                            \
  F(webkit_response_policy_decision_get_response)                           \
  F(webkit_response_policy_decision_is_main_frame_main_resource)            \
  F(webkit_response_policy_decision_is_mime_type_supported)                 \
  F(webkit_script_message_reply_ref)                                        \
  F(webkit_script_message_reply_return_value)                               \
  F(webkit_script_message_reply_unref)                                      \
  F(webkit_security_manager_register_uri_scheme_as_local)                   \
  F(webkit_security_manager_register_uri_scheme_as_secure)                  \
  F(webkit_settings_set_enable_media_stream)                                \
  F(webkit_settings_set_enable_webrtc)                                      \
  F(webkit_settings_set_hardware_acceleration_policy)                       \
  F(webkit_settings_set_user_agent)                                         \
  F(webkit_uri_request_get_uri)                                             \
  F(webkit_uri_response_get_http_headers)                                   \
  F(webkit_uri_response_get_uri)                                            \
  F(webkit_uri_scheme_request_finish_error)                                 \
  F(webkit_uri_scheme_request_finish_with_response)                         \
  F(webkit_uri_scheme_request_get_path)                                     \
  F(webkit_uri_scheme_request_get_uri)                                      \
  F(webkit_uri_scheme_response_new)                                         \
  F(webkit_uri_scheme_response_set_content_type)                            \
  F(webkit_uri_scheme_response_set_http_headers)                            \
  F(webkit_uri_scheme_response_set_status)                                  \
  F(webkit_user_content_manager_add_script)                                 \
  F(webkit_user_content_manager_new)                                        \
  F(webkit_user_content_manager_register_script_message_handler_with_reply) \
  F(webkit_user_script_new)                                                 \
  F(webkit_user_script_new_for_world)                                       \
  F(webkit_user_script_unref)                                               \
  F(webkit_web_context_get_security_manager)                                \
  F(webkit_web_context_get_type)                                            \
  F(webkit_web_context_get_website_data_manager)                            \
  F(webkit_web_context_set_cache_model)                                     \
  F(webkit_web_context_register_uri_scheme)                                 \
  F(webkit_web_view_call_async_javascript_function)                         \
  F(webkit_web_view_call_async_javascript_function_finish)                  \
  F(webkit_web_view_evaluate_javascript)                                    \
  F(webkit_web_view_get_settings)                                           \
  F(webkit_web_view_get_type)                                               \
  F(webkit_web_view_get_uri)                                                \
  F(webkit_web_view_load_uri)                                               \
  F(webkit_web_view_reload)                                                 \
  F(webkit_web_view_set_background_color)                                   \
  F(webkit_website_data_manager_clear)                                      \
  F(webkit_website_data_manager_clear_finish)                               \
  F(webkit_website_data_manager_new)                                        \
  F(webkit_website_data_manager_new_ephemeral)

struct WebKitLibrary {
  TESSAVON_WEBKIT_FUNCTIONS(TESSAVON_LIBRARY_POINTER)
};

// The signal the web engine's garbage collection stops and resumes this
// program's threads with: a real-time one, which nothing outside the
// program has a reason to send.
int gc_signal();

// Keeps the collector's signal, sent by another process, from ending the
// program: ignored from now on, before the engine loads and after (the
// engine's own handler then hears only the program's own threads).
// Called once at the program's start; the engine's loading does the rest.
void guard_gc_signal();

// Where no GPU can be opened (Xvfb, most virtual machines), has WebKitGTK
// hand this program a page's frames without its DMA-BUF renderer, which
// there passes them in shared memory: that way took the pages' web process
// down each time the recorder panel first opened beside the status strip,
// and left blank what a window closed over a composited site uncovered, on
// a desktop without a compositor. A choice already in the environment
// stands. Called once at the program's start, before GTK starts: WebKit
// reads it once.
void choose_web_renderer();

// The table, WebKitGTK loaded on the first call. A library that cannot be
// loaded, or lacks a function, ends the program with the reason logged: no
// page could be shown without it.
const WebKitLibrary& webkit_library();

}  // namespace tessavon::platform
