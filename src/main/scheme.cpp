/*
 * Answers the web view's requests for the page scheme out of the resources compiled into the
 * executable. A request passes three gates in order, the method, the origin and the table of page
 * files, before its bytes are looked up. Refusals and found files leave through the same response
 * builder and so share their headers, while a failed resource lookup ends as a load error instead.
 */
#include "main/scheme.h"

#include <libsoup/soup.h>

#include <string>

namespace talvenor {

namespace {

// Every answer, an error included, carries the policy, so no document of the
// origin is ever shown without it.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason, const char* content_type,
             GBytes* body) {
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void refuse(WebKitURISchemeRequest* request, guint status, const char* reason) {
    static const char text[] = "Нет такого файла";
    // The bytes are wrapped, not copied, which is why the text is static. The size leaves out the
    // terminating NUL, which would otherwise be sent as part of the body.
    g_autoptr(GBytes) body = g_bytes_new_static(text, sizeof text - 1);
    respond(request, status, reason, "text/plain; charset=utf-8", body);
}

void on_page_request_cb(WebKitURISchemeRequest* request, gpointer data) {
    const auto& config = *static_cast<const AppConfig*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A request without a method counts as readable. HEAD takes the same path as GET from here on.
    if (method && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
        refuse(request, 405, "Method Not Allowed");
        return;
    }
    if (!is_own_page(webkit_uri_scheme_request_get_uri(request))) {
        refuse(request, 404, "Not Found");
        return;
    }
    // The request path only selects a table entry; the resource name comes from that entry, not
    // from the request.
    const PageFile* file = find_page_file(config, webkit_uri_scheme_request_get_path(request));
    if (!file) {
        refuse(request, 404, "Not Found");
        return;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) body = g_resources_lookup_data(file->resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!body) {
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    respond(request, 200, "OK", file->content_type.c_str(), body);
}

} // namespace

bool is_own_page(const char* uri) {
    if (!uri) return false;
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    return std::string_view(g_uri_get_scheme(parsed)) == PAGE_SCHEME && g_strcmp0(g_uri_get_host(parsed), "app") == 0 &&
           g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
}

void register_page_scheme(WebKitWebContext* context, const AppConfig& config) {
    std::string scheme(PAGE_SCHEME);
    // The callback gets the configuration as a bare pointer and casts it back to const. No destroy
    // function is given, so the context never frees it.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request_cb, const_cast<AppConfig*>(&config),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace talvenor
