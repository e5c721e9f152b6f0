// The web view module: WebKitGTK's context, the custom schemes (the page
// bridge's requests among them). The shell loads it with the first window.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

#include "core/version.h"
#include "platform/glib_ptr.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/web_view.h"

namespace vantore {

namespace {

constexpr std::string_view STAGE_SCHEME = "stage";

void respond(WebKitURISchemeRequest* request, SchemeResponse response)
{
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> owned_answer(
        webkit_uri_scheme_response_new(stream.get(), g_bytes_get_size(bytes)));
    WebKitURISchemeResponse* answer = owned_answer.get();
    webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!response.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    }
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_bytes_unref(bytes);
}

// A bridge message's promise: its scheme request, answered once. WebKit
// objects are touched on the main thread only, whichever thread drops the
// last reference.
class SchemeReply final : public PageReply {
public:
    explicit SchemeReply(WebKitURISchemeRequest* request) : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)))
    {}
    ~SchemeReply() override
    {
        post_to_main([request = m_request, answered = m_answered.load()] {
            if (!answered) {
                GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The page went away"));
                webkit_uri_scheme_request_finish_error(request, error.get());
            }
            g_object_unref(request);
        });
    }
    SchemeReply(const SchemeReply&) = delete;
    SchemeReply& operator=(const SchemeReply&) = delete;

    void answer(bool ok, const std::string& text) override
    {
        SchemeResponse response;
        response.status = ok ? 200 : 400;
        response.content_type = "application/json; charset=utf-8";
        response.headers = {{"Cache-Control", "no-store"}};
        response.body.assign(text.begin(), text.end());
        m_answered = true;
        respond(m_request, std::move(response));
    }

    void acknowledge() override { answer(true, "true"); }

private:
    WebKitURISchemeRequest* m_request;
    std::atomic<bool> m_answered{false};
};

// The message of a bridge request: the value of its header `name`, or none
// when it has none or a longer one than `limit`. A header the page gave
// twice comes joined with ", ", as one text.
//
// The body is never asked for. A body that refers to a Blob (a Blob, a
// File, form data holding a File) is only resolved where the blobs live, in
// WebKit's own processes: webkit_uri_scheme_request_get_http_body() resolves
// it here, in a process that has no blob registry, and crashes on it. The
// request tells no such body apart from plain bytes beforehand (the same
// headers come with both), so no body of a page is read at all.
std::optional<std::string> read_message(WebKitURISchemeRequest* request, const std::string& name, std::size_t limit)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers != nullptr ? soup_message_headers_get_list(headers, name.c_str()) : nullptr;
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string_view text(value);
    if (text.size() > limit) {
        return std::nullopt;
    }
    return std::string(text);
}

class WebKitEngine final : public WebEngine {
public:
    explicit WebKitEngine(WebEngineSetup setup) : m_setup(std::move(setup))
    {
        m_context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(m_context, std::string(APP_SCHEME).c_str(),
                                               &WebKitEngine::on_app_request, this, nullptr);
        webkit_web_context_register_uri_scheme(m_context, std::string(STAGE_SCHEME).c_str(),
                                               &WebKitEngine::on_stage_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
        for (auto scheme : {APP_SCHEME, STAGE_SCHEME}) {
            webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
        }
        if (m_setup.automation) {
            webkit_web_context_set_automation_allowed(m_context, TRUE);
            g_signal_connect(m_context, "automation-started", G_CALLBACK(&WebKitEngine::on_automation_started), this);
        }
    }

    // The engine lives as long as the program: the context is never freed.
    ~WebKitEngine() override = default;
    WebKitEngine(const WebKitEngine&) = delete;
    WebKitEngine& operator=(const WebKitEngine&) = delete;

    GtkWidget* create_view() override
    {
        // The bridge's script lives in this view's own content manager. Its
        // messages come as requests of the app scheme, not as script
        // messages, which would start a JavaScript engine in this process
        // only to read them.
        GObjectPtr<WebKitUserContentManager> owned_content(webkit_user_content_manager_new());
        WebKitUserContentManager* content = owned_content.get();
        WebKitUserScript* user_script =
            webkit_user_script_new(m_setup.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);

        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                              content, "is-controlled-by-automation",
                                              static_cast<gboolean>(m_setup.automation), nullptr));
        owned_content.reset();
        // The pages are cards and text that change a few times a minute:
        // painted on the CPU they cost far less than a GL compositor that
        // redraws the whole window for each change (with a software renderer
        // several threads for every frame), and the web process holds no GL
        // context.
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(m_view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(&WebKitEngine::on_load_changed), this);
        g_signal_connect(m_view, "close", G_CALLBACK(&WebKitEngine::on_view_close), this);
        g_signal_connect(m_view, "destroy", G_CALLBACK(&WebKitEngine::on_view_destroy), this);
        return GTK_WIDGET(m_view);
    }

    void load(const std::string& uri) override
    {
        if (m_view != nullptr) {
            webkit_web_view_load_uri(m_view, uri.c_str());
        }
    }

private:
    static void on_app_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<WebKitEngine*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") == 0 &&
            self->m_setup.bridge_uri == uri) {
            self->on_bridge_request(request);
            return;
        }
        respond(request, self->m_setup.app_request(uri));
    }

    void on_bridge_request(WebKitURISchemeRequest* request)
    {
        // Only the page shown in the view may call; the view says which it is.
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        const char* page_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        m_setup.message(page_uri != nullptr ? page_uri : "",
                        read_message(request, m_setup.bridge_header, m_setup.max_message_bytes),
                        std::make_shared<SchemeReply>(request));
    }

    static void on_stage_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<WebKitEngine*>(data);
        respond(request, self->m_setup.stage_request(webkit_uri_scheme_request_get_uri(request)));
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Quorvane VANTORE");
        webkit_application_info_set_version(info, VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&WebKitEngine::on_automation_view), data);
    }

    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data)
    {
        auto* self = static_cast<WebKitEngine*>(data);
        self->m_setup.show_window();
        return self->m_view;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        if (event == WEBKIT_LOAD_STARTED) {
            static_cast<WebKitEngine*>(data)->m_setup.load_started();
        }
    }

    static void on_view_close(WebKitWebView*, gpointer data)
    {
        static_cast<WebKitEngine*>(data)->m_setup.view_closed();
    }

    static void on_view_destroy(GtkWidget* widget, gpointer data)
    {
        auto* self = static_cast<WebKitEngine*>(data);
        if (GTK_WIDGET(self->m_view) == widget) {
            self->m_view = nullptr;
        }
    }

    WebEngineSetup m_setup;
    WebKitWebContext* m_context = nullptr;
    WebKitWebView* m_view = nullptr;
};

}  // namespace

}  // namespace vantore

extern "C" __attribute__((visibility("default"))) vantore::WebEngine*
vantore_make_web_engine(vantore::WebEngineSetup* setup);

vantore::WebEngine* vantore_make_web_engine(vantore::WebEngineSetup* setup)
{
    return new vantore::WebKitEngine(std::move(*setup));
}
