#include "platform/gtk/gtk_web_platform.h"
#include "platform/engine_environment.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/engine_check.h"
#include "platform/gtk/gtk_window_input.h"
#include "platform/gtk/scheme_body_stream.h"

#ifndef ORVEL_ENGINE_EXEC_DIR
#error "ORVEL_ENGINE_EXEC_DIR must name the folder of the engine's helper programs"
#endif

namespace orvel {
namespace {

// What the platform keeps on each web view (as its data "orvel-view"), read by the scheme
// requests and the view's signals on the main thread.
struct ViewDocument {
  std::string label;          // of the view's window
  std::string committed_uri;  // the last committed top-level document: the trustworthy address
  // That document's page key; empty when it has none (its requests are then not trusted).
  std::string page_key;
  // Made for the document at next_uri, whose answer the window has just accepted; it becomes
  // page_key when that document commits.
  std::string next_key;
  std::string next_uri;
  std::function<std::string(const std::string&)> keyed_script;
  std::function<bool(const std::string&)> allow_top_level;
  // Told when a committed document is replaced by the next, or its web process ends.
  std::function<void()> document_ended;
  bool has_document = false;
  WebKitUserContentManager* content = nullptr;  // the view's; the view keeps it alive
  std::vector<WebKitUserScript*> scripts;       // the window's other scripts, in order

  ViewDocument() = default;
  ViewDocument(const ViewDocument&) = delete;
  ViewDocument& operator=(const ViewDocument&) = delete;
  ~ViewDocument() {
    for (WebKitUserScript* s : scripts) webkit_user_script_unref(s);
  }
};

constexpr char kViewKey[] = "orvel-view";

ViewDocument* view_document(WebKitWebView* view) {
  return static_cast<ViewDocument*>(g_object_get_data(G_OBJECT(view), kViewKey));
}

// 32 bytes from the system's random source, as hex. Empty when the source fails: the
// document then gets no key and can make no call, which is the safe way to fail.
std::string new_page_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0xf];
  }
  return key;
}

// Puts a fresh key into the scripts of the next top-level document, to be shown at `uri`. The
// engine receives the new scripts before it is told to go on with the navigation, so the
// document gets them. Scripts run in the order they were added: the keyed one stays first.
void prepare_next_document(ViewDocument& doc, const std::string& uri) {
  doc.next_key = new_page_key();
  doc.next_uri = uri;
  webkit_user_content_manager_remove_all_scripts(doc.content);
  if (doc.keyed_script && !doc.next_key.empty()) {
    std::string source = doc.keyed_script(doc.next_key);
    WebKitUserScript* keyed =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(doc.content, keyed);
    webkit_user_script_unref(keyed);
  }
  for (WebKitUserScript* s : doc.scripts) webkit_user_content_manager_add_script(doc.content, s);
}

class GlibDebugLog final : public DebugLog {
 public:
  void write(std::string_view line) override {
    g_log("orvel-shell", G_LOG_LEVEL_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
  }
};

void show_engine_missing_dialog(const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Orvel");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// One scheme request in flight. It is finished exactly once: by the handler's response, or,
// when the handler drops its responder unanswered, with an error so that the page's load or
// fetch does not hang.
class PendingSchemeRequest {
 public:
  explicit PendingSchemeRequest(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  PendingSchemeRequest(const PendingSchemeRequest&) = delete;
  PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;
  ~PendingSchemeRequest() {
    if (!done_) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                          "the request was dropped without an answer");
      webkit_uri_scheme_request_finish_error(request_, error);
      g_error_free(error);
    }
    g_object_unref(request_);
  }

  void finish(SchemeResponse response) {
    if (done_) return;
    done_ = true;
    const auto length =
        static_cast<gint64>(response.body_file ? response.body_file->size() : response.body.size());
    GInputStream* stream = response.body_file
                               ? scheme_body_stream_new_from_file(std::move(response.body_file))
                               : scheme_body_stream_new(std::move(response.body));
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status),
                                          soup_status_get_phrase(response.status));
    if (!response.content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(r, response.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // With headers of its own, the response shows the page only those: the content type
    // must be among them, or script reading the response sees none.
    if (!response.content_type.empty() &&
        soup_message_headers_get_one(headers, "Content-Type") == nullptr) {
      soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    }
    // The length lets the page read a large body straight into one buffer of its size.
    soup_message_headers_set_content_length(headers, length);
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request_, r);
    g_object_unref(r);
    g_object_unref(stream);
  }

 private:
  WebKitURISchemeRequest* request_;
  bool done_ = false;
};

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buf[64 * 1024];
  while (true) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<UriSchemeHandler*>(data);
  SchemeRequest r;
  r.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method != nullptr ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer list) {
          static_cast<HeaderList*>(list)->emplace_back(name, value);
        },
        &r.headers);
  }
  r.body = read_body(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (const ViewDocument* doc = view_document(view)) {
      r.window_label = doc->label;
      r.top_level_uri = doc->committed_uri;
      r.page_key = doc->page_key;
    }
  }
  auto pending = std::make_shared<PendingSchemeRequest>(request);
  handler->handle(std::move(r),
                  [pending](SchemeResponse response) { pending->finish(std::move(response)); });
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The committed URI, not the active one: the active URI already names the next page while
  // a navigation is still provisional and the old document can still make requests.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* doc = static_cast<ViewDocument*>(data);
  if (doc->has_document && doc->document_ended) doc->document_ended();
  doc->has_document = true;
  const char* uri = webkit_web_view_get_uri(view);
  doc->committed_uri = uri ? uri : "";
  // The key made for this document when the window accepted its answer. A document that
  // commits without such an answer (about:blank, say) gets none and so reaches nothing, even
  // though it inherits the page's origin and got the scripts holding the last key.
  bool accepted = !doc->next_key.empty() && doc->next_uri == doc->committed_uri;
  doc->page_key = accepted ? doc->next_key : "";
  doc->next_key.clear();
  doc->next_uri.clear();
}

// The engine's process that showed the document ended (a crash, or the system ended it): the
// document is gone, though the view stays until it loads another.
void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* doc = static_cast<ViewDocument*>(data);
  if (!doc->has_document) return;
  doc->has_document = false;
  if (doc->document_ended) doc->document_ended();
}

// The last word on a top-level navigation comes with its answer: only then does the engine say
// whether it is for the top-level document (the navigation requests of frames look the same).
gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  auto* doc = static_cast<ViewDocument*>(data);
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  std::string address = uri ? uri : "";
  if (doc->allow_top_level && !doc->allow_top_level(address)) {
    // The current document stays, and stays usable.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  prepare_next_document(*doc, address);
  return FALSE;  // the engine's own choice: show it, or download what it cannot show
}

gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  // Refused at its answer (above), or left for another navigation: nothing more to do.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  // An address the window would not show gets no error page in its place either.
  auto* doc = static_cast<ViewDocument*>(data);
  return doc->allow_top_level && !doc->allow_top_level(uri ? uri : "") ? TRUE : FALSE;
}

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}
  const std::string& label() const override { return label_; }

  // The state is followed as the window changes, so that it can still be told while the
  // window is being destroyed.
  WindowState state() const override { return state_; }
  void track_state() {
    g_signal_connect(window_, "configure-event", G_CALLBACK(configure_cb), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(window_state_cb), this);
    g_signal_connect(window_, "show", G_CALLBACK(visibility_cb), this);
    g_signal_connect(window_, "hide", G_CALLBACK(visibility_cb), this);
    g_signal_connect(window_, "notify::decorated", G_CALLBACK(decorated_cb), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(delete_cb), this);
    // The page (window.close()) or an automation client may ask to close the view.
    g_signal_connect(view_, "close", G_CALLBACK(view_close_cb), this);
    read_geometry();
    state_.visible = gtk_widget_get_visible(window_);
    state_.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
  }
  std::string top_level_uri() const override {
    const ViewDocument* doc = view_document(view_);
    return doc != nullptr ? doc->committed_uri : "";
  }
  void run_script(const std::string& source) override {
    // Main world, main frame: the page's own script world, where the bridge lives.
    webkit_web_view_evaluate_javascript(view_, source.c_str(), static_cast<gssize>(source.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool handed_to_automation = false;

 private:
  // The normal geometry only: a maximized or full-screen window keeps the one it returns to.
  void read_geometry() {
    if (state_.maximized || state_.fullscreen) return;
    gtk_window_get_position(GTK_WINDOW(window_), &state_.x, &state_.y);
    gtk_window_get_size(GTK_WINDOW(window_), &state_.width, &state_.height);
  }
  static gboolean configure_cb(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->read_geometry();
    return FALSE;
  }
  static gboolean window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->state_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->state_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
  static void visibility_cb(GtkWidget* widget, gpointer data) {
    // A window being closed is hidden on its way out; that is not the member hiding it, and
    // must not be saved as the state to come back in (the next start would show no window).
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->closing_ || gtk_widget_in_destruction(widget)) return;
    self->state_.visible = gtk_widget_get_visible(widget);
  }
  static gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->closing_ = true;
    return FALSE;  // the window closes as usual
  }
  static void view_close_cb(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->closing_ = true;
    gtk_widget_destroy(self->window_);
  }
  static void decorated_cb(GObject* window, GParamSpec*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->state_.decorated =
        gtk_window_get_decorated(GTK_WINDOW(window));
  }

  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  WindowState state_;
  bool closing_ = false;  // set once the window is on its way out
};

class GtkWebPlatform final : public WebPlatform {
 public:
  explicit GtkWebPlatform(GtkPlatformOptions options) : options_(std::move(options)) {}

  ~GtkWebPlatform() override {
    if (context_ != nullptr) g_object_unref(context_);
  }

  Status start(const EngineSettings& settings) override {
    if (Status s = check_engine_installed(options_.engine_exec_dir); !s.ok()) {
      if (options_.show_engine_missing) options_.show_engine_missing(s.message());
      return s;
    }
    set_engine_environment();
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* name = g_getenv("DISPLAY");
      return MakeError(std::string("cannot open the display") +
                       (name != nullptr && *name ? std::string(" \"") + name + "\"" : "") +
                       " (is a graphical session running?)");
    }
    g_set_prgname(settings.identifier.c_str());
    g_set_application_name(settings.application_name.c_str());

    // Web storage persists per user, in the data folder named after the application
    // identifier. The page origin never changes, so the stored data stays reachable.
    std::string data = std::string(g_get_user_data_dir()) + "/" + settings.identifier + "/webview";
    std::string cache =
        std::string(g_get_user_cache_dir()) + "/" + settings.identifier + "/webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // One long-lived page and no history to go back through: the smallest caches serve it.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    settings_ = settings;
#if ORVEL_TEST_BUILD
    enable_automation();
#endif
    return {};
  }

  Status register_scheme(const std::string& scheme, const SchemeOptions& options,
                         std::shared_ptr<UriSchemeHandler> handler) override {
    if (context_ == nullptr) return MakeError("register scheme " + scheme + ": not started");
    if (!windows_.empty()) return MakeError("register scheme " + scheme + ": windows exist");
    UriSchemeHandler* raw = handler.get();
    handlers_.push_back(std::move(handler));
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), scheme_request_cb, raw,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    if (options.secure)
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    if (options.cors_enabled) {
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    return {};
  }

  Result<WebWindow*> create_window(const WindowSpec& spec) override {
    if (context_ == nullptr) return MakeError("create window " + spec.label + ": not started");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto doc = std::make_unique<ViewDocument>();
    doc->label = spec.label;
    doc->keyed_script = spec.keyed_script;
    doc->allow_top_level = spec.allow_top_level;
    doc->content = content;
    for (const PageScript& script : spec.scripts) {
      doc->scripts.push_back(
          webkit_user_script_new(script.source.c_str(),
                                 script.top_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                       : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    }
    // The scripts go in when the first document's answer is accepted (prepare_next_document).
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, spec.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Software rendering without compositing: measured against the default (GL through the
    // system's software rasteriser where no GPU is present), it starts faster and needs about
    // a third less memory over all the engine's processes.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    bool automated = false;
#if ORVEL_TEST_BUILD
    automated = automation_ && windows_.empty();
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    if (spec.background_rgb) {
      const std::uint32_t rgb = *spec.background_rgb;
      const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                           (rgb & 0xff) / 255.0, 1.0};
      webkit_web_view_set_background_color(view, &colour);
    }
    ViewDocument* d = doc.release();
    g_object_set_data_full(G_OBJECT(view), kViewKey, d,
                           [](gpointer p) { delete static_cast<ViewDocument*>(p); });
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), d);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), d);
    g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), d);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), d);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = spec.min_width;
      geometry.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    if (spec.x && spec.y) {
      gtk_window_move(GTK_WINDOW(window), *spec.x, *spec.y);
    } else if (spec.centered) {
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (spec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    if (spec.icon && spec.icon->width > 0 &&
        spec.icon->pixels.size() ==
            static_cast<std::size_t>(spec.icon->width) * spec.icon->height * 4) {
      GBytes* pixels = g_bytes_new(spec.icon->pixels.data(), spec.icon->pixels.size());
      GdkPixbuf* icon =
          gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon->width,
                                    spec.icon->height, spec.icon->width * 4);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
      g_bytes_unref(pixels);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto owned = std::make_unique<GtkWebWindow>(spec.label, window, view);
    GtkWebWindow* w = owned.get();
    windows_.push_back(std::move(owned));
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed_cb), this);
    if (spec.devtools) install_devtools_key(GTK_WINDOW(window), view);
    d->document_ended = [this, w] {
      if (observer_ != nullptr) observer_->document_ended(*w);
    };
    install_drop_handler(view, [this, w](const std::vector<std::string>& paths) {
      if (observer_ != nullptr) observer_->files_dropped(*w, paths);
    });

    webkit_web_view_load_uri(view, spec.url.c_str());
    if (spec.visible) {
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
    } else {
      gtk_widget_show(GTK_WIDGET(view));
      gtk_widget_realize(window);
    }
    w->track_state();
    return static_cast<WebWindow*>(w);
  }

  std::vector<ScreenRect> monitors() override {
    std::vector<ScreenRect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* m) {
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      out.push_back({area.x, area.y, area.width, area.height});
    };
    if (primary != nullptr) add(primary);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m != primary) add(m);
    }
    return out;
  }

  void set_window_observer(WindowObserver* observer) override { observer_ = observer; }

  WebWindow* find_window(const std::string& label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }

  void run_event_loop() override {
    if (!windows_.empty()) gtk_main();
  }

  void quit_event_loop() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void post_to_main(std::function<void()> task) override {
    // Idle sources of one priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  DebugLog& debug_log() override { return log_; }

 private:
  static void window_destroyed_cb(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkWebPlatform*>(data);
    auto& ws = self->windows_;
    if (self->observer_ != nullptr) {
      for (auto& w : ws) {
        if (w->window() == widget) self->observer_->window_closing(*w);
      }
    }
    ws.erase(
        std::remove_if(ws.begin(), ws.end(), [&](const auto& w) { return w->window() == widget; }),
        ws.end());
    if (ws.empty()) gtk_main_quit();
  }

#if ORVEL_TEST_BUILD
  // Test builds only: lets WebKitWebDriver drive the program. The driver starts it with
  // WEBKIT_INSPECTOR_SERVER set; the first window's view is then created as controlled by
  // automation and handed to the session when it asks for a browsing context.
  void enable_automation() {
    automation_ = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    webkit_web_context_set_automation_allowed(context_, automation_);
    g_signal_connect(context_, "automation-started", G_CALLBACK(automation_started_cb), this);
  }

  static void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<GtkWebPlatform*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->settings_.application_name.c_str());
    webkit_application_info_set_version(info, self->settings_.version_major,
                                        self->settings_.version_minor,
                                        self->settings_.version_micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view_cb), self);
  }

  static WebKitWebView* create_web_view_cb(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkWebPlatform*>(data);
    for (auto& w : self->windows_) {
      if (!w->handed_to_automation && webkit_web_view_is_controlled_by_automation(w->view())) {
        w->handed_to_automation = true;
        return w->view();
      }
    }
    return nullptr;  // the program has one window; new ones are not offered
  }

  bool automation_ = false;
#endif

  GtkPlatformOptions options_;
  EngineSettings settings_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::shared_ptr<UriSchemeHandler>> handlers_;
  std::vector<std::unique_ptr<GtkWebWindow>> windows_;
  WindowObserver* observer_ = nullptr;
  GlibDebugLog log_;
};

}  // namespace

GtkPlatformOptions default_gtk_platform_options() {
  GtkPlatformOptions options;
  options.engine_exec_dir = ORVEL_ENGINE_EXEC_DIR;
  options.show_engine_missing = show_engine_missing_dialog;
  return options;
}

std::unique_ptr<WebPlatform> make_gtk_web_platform(GtkPlatformOptions options) {
  return std::make_unique<GtkWebPlatform>(std::move(options));
}

}  // namespace orvel
