// The window seam on Linux: GTK 3 and WebKitGTK 4.1.

#include "platform/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <optional>

#include "platform/gtk_text.h"

namespace {

// ---- toolkit helpers -------------------------------------------------------------------------

struct GFreeDeleter {
    // Runs when a GString_ goes out of scope. GLib memory must go back through g_free, not delete
    // or free, so strings handed over by GLib, GTK or WebKit calls are wrapped at once, and an
    // early return or an exception cannot leak them.
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Drops one GObject reference. A GRef takes over a reference the caller already owns and does not
// add one, so wrapping a borrowed pointer, such as the result of a plain getter, would release
// somebody else's reference.
struct GObjectDeleter {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T> using GRef = std::unique_ptr<T, GObjectDeleter>;

// Asks whether the calling thread currently owns the default main context, which holds inside
// callbacks run by gtk_main. Before the loop starts, even the thread that will run it usually gets
// false, so on_main posts the task instead of running it inline.
bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

// ---- state -----------------------------------------------------------------------------------

struct DropState {
    // Set by the first accepted motion, which also requests the data. It stops later motions from
    // requesting the paths again while the pointer stays over the view.
    bool inside = false;     // between enter and leave/drop
    // Until this is set the page knows nothing of the drag, so Over and Leave are held back. The
    // page therefore never sees either of them without an Enter before it.
    bool announced = false;  // "enter" went out (its paths arrive after the first motion)
    // Tells on_drag_data_received whether the arriving data belongs to the drop or to the first
    // motion, since both requests end in the same signal.
    bool dropping = false;   // drop seen, waiting for its data
    // Zero means that no leave is waiting. Whoever removes the source, or is that source, must
    // reset this to zero, or a later g_source_remove would be given a dead id.
    guint pending_leave = 0; // idle source of a deferred leave
    // Last known pointer position in widget coordinates. The drag-leave signal carries none, so
    // the deferred Leave message uses this one.
    double x = 0, y = 0;
};

// All state of the running window. It is a local variable of run_shell reached through g_shell,
// has no lock, and is meant to be touched on the main thread; work from other threads gets there
// through on_main.
struct Shell {
    ShellConfig config;
    // Borrowed pointers: GTK owns the widgets. The window's destroy handler sets both this and
    // view to null, so code that may run late tests them before use.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkAccelGroup* accels = nullptr;
    // Ids and widgets of the Text items, filled by build_menu_bar and searched by
    // activate_menu_item. The widgets belong to their menus; no reference is held here.
    std::vector<std::pair<std::string, GtkWidget*>> own_items;
    // Written by on_window_state from what the window system reports, not by the menu action that
    // asks for the change. It therefore stays right when full screen is entered or left by other
    // means.
    bool full_screen = false;
    uint64_t generation = 0; // bumped on each page load; replies to older loads are dropped
    DropState drop;
};

// Non-null from early in run_shell until its cleanup ends. Tasks posted to the loop can run when
// the window is already gone, so they check this pointer and then window or view as well.
Shell* g_shell = nullptr;

// Answers false when there is no shell or no predicate was configured. Navigation and script
// messages both depend on it, so a configuration without the predicate blocks every page load and
// every command.
bool is_page_uri(const char* uri) {
    return g_shell && g_shell->config.page.is_page_uri && g_shell->config.page.is_page_uri(uri);
}

// ---- delivery to the page --------------------------------------------------------------------

// One message to the page's bridge. The JSON travels as a function argument, so nothing from it
// is ever parsed as script; WebKit runs these calls in the order they are made.
void deliver_to_page(const std::string& json) {
    // The view is null before build_web_view returns and after the window is destroyed. Messages
    // in those periods are dropped, not queued.
    if (!g_shell || !g_shell->view) return;
    // A GVariant string must be valid UTF-8. Invalid bytes are replaced with U+FFFD here, so a
    // file name in another encoding still reaches the page, though altered, instead of making the
    // whole message fail.
    GString_ valid(g_utf8_make_valid(json.data(), static_cast<gssize>(json.size())));
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // Stores the JSON under the name "m", which becomes the parameter m of the function body
    // below. The two names have to match.
    g_variant_dict_insert(&dict, "m", "s", valid.get());
    // The -1 says the script text is null-terminated. No callback is passed, so an exception
    // thrown in the page's receiver is not reported back here.
    webkit_web_view_call_async_javascript_function(g_shell->view, "window.__orbDeliver(m);", -1,
                                                   g_variant_dict_end(&dict), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

void on_main(std::function<void()> task) {
    // On the loop's thread the task runs before on_main returns, and its exceptions reach the
    // caller; otherwise it is queued and post_to_main swallows them. An inline task can therefore
    // overtake one that another thread posted earlier.
    if (on_main_thread()) {
        task();
    } else {
        post_to_main(std::move(task));
    }
}

// ---- page and asset schemes ------------------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const std::string& content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body) {
    // This function consumes the caller's reference to body, released on its last line. The stream
    // holds its own reference, so the bytes stay alive while WebKit is still reading after the
    // return.
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // Soup headers are built by hand because WebKit takes them as one object. Append keeps
    // repeated names as separate entries instead of overwriting the earlier value.
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_bytes_unref(body);
}

// Serves the app's own pages from config.page.find_file. Each request must be finished exactly
// once: with the file, with an empty 404 when nothing matches, or with an error if a callback
// throws, because a C++ exception must not unwind through WebKit's C frames.
void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    try {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const PageFile* file = nullptr;
        if (g_shell && uri && g_shell->config.page.find_file)
            file = g_shell->config.page.find_file(uri);
        if (!file) {
            finish_with(request, 404, "Not Found", "text/plain", {}, g_bytes_new(nullptr, 0));
            return;
        }
        // The policy goes out as a response header with each file found, so it applies before any
        // of the document is parsed. The bytes are wrapped without copying, so the storage behind
        // PageFile must stay alive and unchanged for as long as WebKit may read it.
        finish_with(request, 200, "OK", std::string(file->media_type),
                    {{"Content-Security-Policy", g_shell->config.page.content_security_policy}},
                    g_bytes_new_static(file->bytes.data(), file->bytes.size()));
    } catch (...) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "page request failed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

// Translates a WebKit request into an AssetRequest, lets config.page.answer_asset decide, and
// sends the AssetResponse back. As in on_page_request, an exception ends as a failed request and
// not as an unwind into C code.
void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    try {
        AssetRequest asset;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        asset.method = method ? method : "GET";
        asset.uri = webkit_uri_scheme_request_get_uri(request);
        // The Range header is passed on so that the answering callback can send part of a file, as
        // media seeking needs. For "bytes=0-1023" the text arrives in asset.range unparsed.
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
            if (const char* range = soup_message_headers_get_one(headers, "Range"))
                asset.range = range;
        AssetResponse answer;
        // The answer starts as a refusal and is replaced only when a callback is configured, so
        // without one every asset request gets 403.
        answer.status = 403;
        answer.reason = "Forbidden";
        answer.content_type = "text/plain";
        if (g_shell && g_shell->config.page.answer_asset)
            answer = g_shell->config.page.answer_asset(asset);
        // Moves the body to the heap so a large asset is not copied. The GBytes owns the string
        // and deletes it when the last reference goes, which may be long after this function has
        // returned. The other fields of answer are still intact for the call below.
        auto* body = new std::string(std::move(answer.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            body);
        finish_with(request, answer.status, answer.reason.c_str(), answer.content_type,
                    answer.headers, bytes);
    } catch (...) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "asset request failed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

// ---- dialogs ---------------------------------------------------------------------------------

// The dialog's answer, once.
struct PendingDialog {
    // Moved out before it is called, so a second response would find it empty and do nothing.
    std::function<void(std::vector<std::string>, std::optional<size_t>)> done;
    // Compared by address with the chooser's current filter to turn the selection back into an
    // index. The pointers are borrowed and valid while the dialog lives.
    std::vector<GtkFileFilter*> filters; // owned by the dialog, in the order of the options
};

// Ends the dialog opened by show_file_dialog. Anything but ACCEPT, such as Cancel or closing the
// dialog, still calls done, with an empty path list, so the caller always learns that the dialog
// is over.
void on_file_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Both the list and the strings in it belong to the caller: each name is freed once it is
        // copied, then the list cells.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
        for (GSList* it = files; it; it = it->next) {
            paths.emplace_back(static_cast<char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
    }
    // Stays empty when the dialog has no filters. With three filters and the last one selected,
    // the loop gives index 2, matching the order of options.filters.
    std::optional<size_t> filter;
    GtkFileFilter* selected = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(native));
    for (size_t i = 0; i < pending->filters.size(); ++i)
        if (pending->filters[i] == selected) filter = i;
    // The callback is taken out of pending first because the unref below drops the reference made
    // in show_file_dialog, and pending is deleted together with the signal connection. After that
    // line neither native nor pending may be used. Releasing the dialog first also lets done open
    // another one.
    auto done = std::move(pending->done);
    pending->done = nullptr;
    g_object_unref(native);
    if (done) done(std::move(paths), filter);
}

// ---- commands from the page ------------------------------------------------------------------

void dispatch_command(uint64_t id, const std::string& command, const std::string& args_json) {
    // Remembers which page load asked. If this is 3 and the page reloads before the answer comes,
    // the counter is 4 by then and the reply is dropped, so it cannot settle a new promise that
    // happens to reuse the same id.
    const uint64_t generation = g_shell->generation;
    auto answered = std::make_shared<bool>(false);
    // The handler may keep this function, copy it and call it later from another thread. All
    // copies share the answered flag, which is read and set on the main thread only, so it needs
    // no lock and the first reply to get there wins.
    ShellReplyFn reply = [generation, id, answered](ShellReply answer) {
        on_main([generation, id, answered, answer = std::move(answer)] {
            if (*answered || !g_shell || g_shell->generation != generation) return;
            *answered = true;
            if (g_shell->config.page.reply_message)
                deliver_to_page(g_shell->config.page.reply_message(id, answer));
        });
    };

    try {
        if (g_shell->config.commands) {
            g_shell->config.commands(command, args_json, reply);
        } else {
            // A missing handler is answered as a failure, so the page's promise settles instead of
            // hanging.
            reply({false, "The app has no command " + command});
        }
    } catch (const std::exception& e) {
        // A throwing handler becomes a failed reply. If it had already replied before it threw,
        // the answered flag lets just one of the two through.
        reply({false, std::string("command failed: ") + e.what()});
    } catch (...) {
        reply({false, "command failed"});
    }
}

// Messages come only from the bridge's user script, which is injected into the top frame of our
// origin; the check below also drops anything sent while the view shows another address.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    if (!g_shell || !g_shell->view) return;
    const char* page_uri = webkit_web_view_get_uri(g_shell->view);
    if (!page_uri || !is_page_uri(page_uri)) return;
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    // Malformed messages are dropped without an answer, since without a valid id there is nothing
    // to reply to. A missing property reads as undefined and so fails the type checks below.
    if (!jsc_value_is_object(message)) return;
    // The property getter returns a new reference for each value, which GRef releases on every
    // return path.
    GRef<JSCValue> id_value(jsc_value_object_get_property(message, "id"));
    GRef<JSCValue> command_value(jsc_value_object_get_property(message, "command"));
    GRef<JSCValue> args_value(jsc_value_object_get_property(message, "args"));
    if (!id_value || !jsc_value_is_number(id_value.get()) || !command_value ||
        !jsc_value_is_string(command_value.get()))
        return;
    const double id = jsc_value_to_double(id_value.get());
    // The id must be a whole number from 1 to 2^53 - 1, the range in which a double holds every
    // integer exactly. That makes the later cast to uint64_t lossless. 1.5 fails because its floor
    // is 1, and NaN fails because the range test is written as a negated condition.
    if (!(id >= 1 && id <= 9007199254740991.0) || std::floor(id) != id) return;
    GString_ command(jsc_value_to_string(command_value.get()));
    // Left-out arguments become an empty object, so the handler gets JSON in either case. An
    // explicit null is not undefined and is passed on as the text null.
    std::string args_json = "{}";
    if (args_value && !jsc_value_is_undefined(args_value.get())) {
        GString_ json(jsc_value_to_json(args_value.get(), 0));
        if (json) args_json = json.get();
    }
    try {
        dispatch_command(static_cast<uint64_t>(id), command ? command.get() : "", args_json);
    } catch (...) {
        // Nothing may unwind into WebKit; the page's promise stays unanswered.
    }
}

// ---- navigation, context menu ----------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Requests for a new window are refused before WebKit asks for a view. Returning TRUE says
    // that the decision has been made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The view may go only to addresses the configuration accepts. A link to an outside site
        // is ignored and the current page stays; nothing here hands it to a browser.
        if (!uri || !is_page_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Leaves the decision to WebKit's default handling. Accepted page addresses end here, as do
    // decisions about responses.
    return FALSE;
}

// Returning null tells WebKit that no view is provided, so a window.open call yields no window. It
// backs up the refusal in on_decide_policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    // Walks a copy because removing an item changes the list WebKit handed out, which would break
    // the iteration. The copy holds borrowed items, so only its cells are freed afterwards.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(it->data);
        // Removes entries that navigate, open another window or start a download. Others, such as
        // the editing commands, fall through to default and stay.
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
            webkit_context_menu_remove(menu, item);
            break;
        default:
            break;
        }
    }
    g_list_free(items);
    // A separator left first or last looks stray.
    GList* rest = webkit_context_menu_get_items(menu);
    if (rest && webkit_context_menu_item_is_separator(
                    static_cast<WebKitContextMenuItem*>(g_list_first(rest)->data)))
        webkit_context_menu_remove(menu,
                                   static_cast<WebKitContextMenuItem*>(g_list_first(rest)->data));
    return webkit_context_menu_get_n_items(menu) == 0; // nothing left: show nothing
}

// A crashed web process leaves a blank window; loading the page again brings it back (the page
// keeps nothing between loads, and replies to the lost page are dropped by generation).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    if (!g_shell) return;
    // The same address run_shell loads first, so recovery takes the normal start path again.
    const std::string start = g_shell->config.page.origin + g_shell->config.page.start_path;
    webkit_web_view_load_uri(view, start.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // Counts at the commit, when the new document replaces the old one. Until then the old page is
    // still showing and its replies are still delivered. The first load takes the counter from 0
    // to 1.
    if (event == WEBKIT_LOAD_COMMITTED && g_shell) ++g_shell->generation;
}

// ---- file drops ------------------------------------------------------------------------------

constexpr guint kUriListInfo = 1;

// The configuration turns the drop event into the bridge's JSON. Over and Leave are sent with an
// empty path list, since the page already got the paths with Enter.
void send_drop(DropKind kind, const std::vector<std::string>& paths, double x, double y) {
    if (g_shell && g_shell->config.page.drop_message)
        deliver_to_page(g_shell->config.page.drop_message(kind, paths, x, y));
}

std::vector<std::string> dropped_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    char** uris = gtk_selection_data_get_uris(data);
    for (char** uri = uris; uri && *uri; ++uri) {
        GString_ path(g_filename_from_uri(*uri, nullptr, nullptr));
        if (path) paths.emplace_back(path.get());
    }
    g_strfreev(uris);
    return paths;
}

// Only drags that carry files are reported; anything else is refused and the page hears nothing.
GdkAtom file_target(GtkWidget* widget, GdkDragContext* context) {
    // With no explicit list, GTK matches the drag's offered types against those registered in
    // set_up_drops, that is text/uri-list. GDK_NONE means the drag offers no such type.
    return gtk_drag_dest_find_target(widget, context, nullptr);
}

// Runs for every pointer move over the view. The first accepted move requests the data, whose
// arrival in on_drag_data_received sends Enter; moves before that are silent, and moves after it
// send Over.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer) {
    DropState& drop = g_shell->drop;
    // Handlers connected with g_signal_connect run before the widget's own default handler for
    // this signal, so stopping the emission keeps WebKit's drag handling out of it. The other drag
    // handlers do the same.
    g_signal_stop_emission_by_name(widget, "drag-motion");
    const GdkAtom target = file_target(widget, context);
    if (target == GDK_NONE) {
        // An action of 0 tells the drag source that nothing would be accepted here, so the cursor
        // shows a refusal.
        gdk_drag_status(context, GdkDragAction(0), time);
        return TRUE;
    }
    if (drop.pending_leave) { // left and came back before the leave went out
        g_source_remove(drop.pending_leave);
        drop.pending_leave = 0;
    }
    drop.x = x;
    drop.y = y;
    if (!drop.inside) {
        drop.inside = true;
        gtk_drag_get_data(widget, context, target, time); // "enter" goes out with the paths
    } else if (drop.announced) {
        send_drop(DropKind::Over, {}, x, y);
    }
    // The status has to be sent on each motion because set_up_drops turned GTK's automatic replies
    // off. Copy is the one action offered, so the source keeps its files.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// GTK sends drag-leave just before drag-drop, so the leave waits for one turn of the loop and
// is forgotten when a drop follows.
void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
    // Nothing is sent from here directly. If on_drag_drop follows at once it removes the idle
    // source, and if a motion comes first on_drag_motion does; otherwise the idle callback sends
    // Leave and resets the state for the next drag.
    DropState& drop = g_shell->drop;
    if (drop.inside && !drop.pending_leave) {
        drop.pending_leave = g_idle_add(
            [](gpointer) -> gboolean {
                DropState& d = g_shell->drop;
                // Cleared first because this source ends when the callback returns, and its id
                // must not be removed again by another handler.
                d.pending_leave = 0;
                if (!d.dropping) {
                    if (d.announced) send_drop(DropKind::Leave, {}, d.x, d.y);
                    d = DropState{};
                }
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer) {
    DropState& drop = g_shell->drop;
    // The leave that GTK sent just before this drop must not go out, or the page would see the
    // drag end before the files arrive.
    if (drop.pending_leave) {
        g_source_remove(drop.pending_leave);
        drop.pending_leave = 0;
    }
    g_signal_stop_emission_by_name(widget, "drag-drop");
    const GdkAtom target = file_target(widget, context);
    if (target == GDK_NONE) {
        // A drag that was dropped has to be finished on the refusing path too, or the source would
        // keep waiting for the result. A page that was told of the drag gets a Leave so it can
        // clear its highlight.
        gtk_drag_finish(context, FALSE, FALSE, time);
        if (drop.announced) send_drop(DropKind::Leave, {}, x, y);
        drop = DropState{};
        return TRUE;
    }
    // Set before the data is requested, because the answer comes back through
    // on_drag_data_received, which reads this flag to send Drop and not Enter.
    drop.dropping = true;
    drop.x = x;
    drop.y = y;
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;
}

// Common end of both data requests. While dropping it sends Drop, finishes the drag and resets the
// state; for the first motion it sends Enter once. Data that arrives after the drag has left and
// been reset matches neither branch and is ignored.
void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* data, guint, guint time, gpointer) {
    DropState& drop = g_shell->drop;
    const std::vector<std::string> paths = dropped_paths(data);
    if (drop.dropping) {
        send_drop(DropKind::Drop, paths, x, y);
        // Reports success only if at least one local path came through. The FALSE after it tells
        // the source not to delete its data, as the drop is a copy.
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        drop = DropState{};
    } else if (drop.inside && !drop.announced) {
        drop.announced = true;
        send_drop(DropKind::Enter, paths, x, y);
    }
    g_signal_stop_emission_by_name(widget, "drag-data-received");
}

void set_up_drops(GtkWidget* view) {
    static const GtkTargetEntry kTargets[] = {
        {const_cast<char*>("text/uri-list"), 0, kUriListInfo}};
    // Passing no default behaviours means GTK does not answer motions, fetch data or finish drops
    // by itself. The four handlers below do all of that, so removing one leaves drags without a
    // proper end.
    gtk_drag_dest_set(view, GtkDestDefaults(0), kTargets, 1, GDK_ACTION_COPY);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
}

// ---- menu ------------------------------------------------------------------------------------

void run_standard_action(StandardAction action) {
    // Called from the activate signal of Standard items, whether by click or by key binding. The
    // editing commands act on whatever has the focus or selection inside the page.
    GtkWindow* window = GTK_WINDOW(g_shell->window);
    WebKitWebView* view = g_shell->view;
    switch (action) {
    case StandardAction::CloseWindow:
        gtk_window_close(window);
        break;
    // Same as closing, since the app has one window: destroying it runs the handler in run_shell
    // that ends the main loop.
    case StandardAction::Quit:
        gtk_window_close(window);
        break;
    case StandardAction::Undo:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
        break;
    case StandardAction::Redo:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
        break;
    case StandardAction::Cut:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
        break;
    case StandardAction::Copy:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
        break;
    case StandardAction::Paste:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
        break;
    case StandardAction::SelectAll:
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
    case StandardAction::ToggleFullScreen:
        // Tests the state reported by on_window_state, so a first press after the window manager
        // has made the window full screen leaves that mode.
        if (g_shell->full_screen) {
            gtk_window_unfullscreen(window);
        } else {
            gtk_window_fullscreen(window);
        }
        break;
    case StandardAction::Minimize:
        gtk_window_iconify(window);
        break;
    case StandardAction::Maximize:
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
        break;
    }
}

struct Accelerator {
    guint key;
    GdkModifierType mods;
};

// Maps an action to its key binding. An empty result means the menu item works by click alone and
// shows no shortcut.
std::optional<Accelerator> accelerator_for(StandardAction action) {
    const auto ctrl = GDK_CONTROL_MASK;
    switch (action) {
    case StandardAction::CloseWindow:
        return Accelerator{GDK_KEY_w, ctrl};
    case StandardAction::Quit:
        return Accelerator{GDK_KEY_q, ctrl};
    case StandardAction::Undo:
        return Accelerator{GDK_KEY_z, ctrl};
    case StandardAction::Redo:
        // Shift is what separates Redo from Undo, as both use the z key. Combining two flags gives
        // an integer in C++, hence the cast back to the enum.
        return Accelerator{GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
    case StandardAction::Cut:
        return Accelerator{GDK_KEY_x, ctrl};
    case StandardAction::Copy:
        return Accelerator{GDK_KEY_c, ctrl};
    case StandardAction::Paste:
        return Accelerator{GDK_KEY_v, ctrl};
    case StandardAction::SelectAll:
        return Accelerator{GDK_KEY_a, ctrl};
    case StandardAction::ToggleFullScreen:
        return Accelerator{GDK_KEY_F11, GdkModifierType(0)};
    case StandardAction::Minimize:
        return std::nullopt;
    case StandardAction::Maximize:
        return std::nullopt;
    }
    return std::nullopt;
}

// Builds the bar from config.menu_bar. It needs g_shell and its accelerator group to exist
// already, and the bindings work because run_shell attaches that group to the window. The returned
// bar has a floating reference, which the box takes over when it is packed.
GtkWidget* build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    bool close_has_accel = false;
    for (const Menu& menu : g_shell->config.menu_bar) {
        GtkWidget* title = gtk_menu_item_new_with_label(std::string(menu.title).c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), g_shell->accels);
        for (const MenuItem& item : menu.items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
            case MenuItemKind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            case MenuItemKind::Standard: {
                widget = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_label(item.label).c_str());
                // The action fits into the pointer argument as an integer, so this connection has
                // nothing to free.
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer action) {
                                     run_standard_action(
                                         static_cast<StandardAction>(GPOINTER_TO_INT(action)));
                                 }),
                                 GINT_TO_POINTER(static_cast<int>(item.action)));
                std::optional<Accelerator> accel = accelerator_for(item.action);
                // Close appears in two menus; one key binding is enough.
                if (item.action == StandardAction::CloseWindow) {
                    // The first Close item met gets Ctrl+W. A later one keeps its click action but
                    // is left without a shortcut.
                    if (close_has_accel) accel.reset();
                    close_has_accel = true;
                }
                if (accel)
                    gtk_widget_add_accelerator(widget, "activate", g_shell->accels, accel->key,
                                               accel->mods, GTK_ACCEL_VISIBLE);
                break;
            }
            case MenuItemKind::Text: {
                widget = gtk_menu_item_new_with_label(std::string(item.label).c_str());
                // The handler outlives this loop, so it gets its own heap copy of the id. The
                // destroy function below deletes the copy when the connection goes away with the
                // widget.
                auto* id = new std::string(item.id);
                g_signal_connect_data(
                    widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                        const auto* item_id = static_cast<const std::string*>(data);
                        try {
                            if (g_shell->config.on_menu_item) g_shell->config.on_menu_item(*item_id);
                        } catch (...) {
                            // Menu reactions report nothing; an exception must not reach GTK.
                        }
                    }),
                    id, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                    GConnectFlags(0));
                // Kept so that activate_menu_item can find the widget by id. Standard items are
                // not listed, so they cannot be triggered that way.
                g_shell->own_items.emplace_back(std::string(item.id), widget);
                break;
            }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
    }
    return bar;
}

// ---- window ----------------------------------------------------------------------------------

void set_window_icon(GtkWindow* window, const ShellWindow& shape) {
    // The pixels must be a square of 4 bytes each: a size of 32 needs 32 * 32 * 4 = 4096 bytes.
    // Any other length is skipped without an icon, because the pixbuf would read with a row length
    // of size * 4 and could run past the data. The size_t cast makes the product use the wider
    // type.
    if (shape.icon_size == 0 ||
        shape.icon_rgba.size() != size_t(shape.icon_size) * shape.icon_size * 4)
        return;
    GBytes* bytes = g_bytes_new(shape.icon_rgba.data(), shape.icon_rgba.size());
    // The pixbuf keeps its own reference to the bytes and the window keeps one to the pixbuf, so
    // both local references can be dropped here.
    GRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                     int(shape.icon_size), int(shape.icon_size),
                                                     int(shape.icon_size) * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf.get());
}

// Creates the view with its schemes, bridge script, settings and signals in place, before
// run_shell loads the first page. The schemes and the script have to be set up by then, or that
// load would fail or start without a bridge. The view comes back with a floating reference for the
// box to take.
WebKitWebView* build_web_view() {
    // An ephemeral context keeps website data in memory only, so cookies and local storage do not
    // survive a restart.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const ShellPage& page = g_shell->config.page;
    for (const std::string& name : {page.scheme, page.asset_scheme}) {
        // Custom schemes are not treated like https by default. Marking them secure avoids
        // mixed-content blocking, and the CORS mark lets pages of one scheme send cross-origin
        // requests to the other, subject to the response headers.
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    webkit_web_context_register_uri_scheme(context, page.scheme.c_str(), on_page_request, nullptr,
                                           nullptr);
    webkit_web_context_register_uri_scheme(context, page.asset_scheme.c_str(), on_asset_request,
                                           nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = page.origin + "/*";
    const char* const allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(page.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered below, so no message can arrive while nobody
    // listens. The name after the double colon must equal the registered name, which is also the
    // one the script posts to.
    g_signal_connect(content, "script-message-received::orbHost", G_CALLBACK(on_script_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "orbHost");

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context); // the view holds both

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    set_up_drops(GTK_WIDGET(view));
    return view;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    // The test on g_shell covers events that come during teardown. Returning FALSE lets other
    // handlers see the event as well.
    if (g_shell) g_shell->full_screen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    return FALSE;
}

} // namespace

// Builds the window, runs the main loop and returns once the window is gone. Failures found before
// anything is built come back as an error text; a normal close returns an empty success. It must
// be called on the thread that is to own GTK.
std::expected<void, std::string> run_shell(ShellConfig config) {
    // Set before GTK starts, because GDK uses the program name to identify the app's windows to
    // the desktop.
    if (!config.app_id.empty()) g_set_prgname(config.app_id.c_str());
    // Unlike gtk_init, this returns false when no display can be opened instead of ending the
    // process, so the caller can report it.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(std::string("cannot open display: ") + (display ? display : ""));
    }
    if (config.page.bridge_script.empty()) return std::unexpected("the bridge script is missing");

    Shell shell;
    shell.config = std::move(config);
    // Must come before the menu bar and the view are built, as their builders read the
    // configuration through g_shell.
    g_shell = &shell;
    shell.accels = gtk_accel_group_new();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell.window = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, shell.config.window.title.c_str());
    gtk_window_set_default_size(w, shell.config.window.width, shell.config.window.height);
    GdkGeometry geometry{};
    geometry.min_width = shell.config.window.min_width;
    geometry.min_height = shell.config.window.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(w, TRUE);
    set_window_icon(w, shell.config.window);
    gtk_window_add_accel_group(w, shell.accels);
    // The normal way out of the loop: closing the window destroys it, the pointers are cleared so
    // that late tasks find no view, and gtk_main returns.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (g_shell) {
                             g_shell->window = nullptr;
                             g_shell->view = nullptr;
                         }
                         gtk_main_quit();
                     }),
                     nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
    shell.view = build_web_view();
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // Loaded after build_web_view has registered the scheme that serves this address.
    const std::string start = shell.config.page.origin + shell.config.page.start_path;
    webkit_web_view_load_uri(shell.view, start.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(w);
    // Gives the keyboard to the page and not to the menu bar, so typing works without a click
    // first.
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));

    gtk_main();

    if (shell.window) gtk_widget_destroy(shell.window);
    g_object_unref(shell.accels);
    // The waiting idle callback uses g_shell without a test, so it must be removed before the
    // pointer is cleared and the Shell on this stack frame ends.
    if (shell.drop.pending_leave) g_source_remove(shell.drop.pending_leave);
    g_shell = nullptr;
    return {};
}

// Queues a task for the main loop and may be called from any thread. Tasks run one at a time in
// the order posted; those posted before gtk_main wait until it starts. Default priority puts them
// ahead of GTK's redraws and ordinary idle work. The destroy function frees the heap copy after
// the single run.
void post_to_main(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // A posted task must not unwind into the main loop.
            }
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Usable from any thread. The event name is copied because the task may run after the caller's
// string_view has lost its storage. The shell is looked up inside the task, so an event that
// arrives after closing is dropped.
void emit_page_event(std::string_view event, std::string payload_json) {
    on_main([event = std::string(event), payload = std::move(payload_json)] {
        if (g_shell && g_shell->config.page.event_message)
            deliver_to_page(g_shell->config.page.event_message(event, payload));
    });
}

// Brings the window back from hidden or minimized and returns false if there is none. It does not
// switch threads, so the caller has to be on the main thread.
bool present_main_window() {
    if (!g_shell || !g_shell->window) return false;
    GtkWindow* window = GTK_WINDOW(g_shell->window);
    gtk_widget_show(g_shell->window);
    gtk_window_deiconify(window);
    gtk_window_present(window);
    if (g_shell->view) gtk_widget_grab_focus(GTK_WIDGET(g_shell->view));
    return true;
}

// Triggers the same activate signal as a click, so the configured on_menu_item runs before this
// returns. If two items share an id, the first one built wins. False means that no item has the id
// or no shell is running.
bool activate_menu_item(std::string_view item_id) {
    if (!g_shell) return false;
    for (const auto& [id, widget] : g_shell->own_items) {
        if (id == item_id) {
            gtk_menu_item_activate(GTK_MENU_ITEM(widget));
            return true;
        }
    }
    return false;
}

// Asks the window to close the way its close button does, and the destroy handler then ends the
// loop. Callable from any thread; without a window it does nothing.
void quit_shell() {
    on_main([] {
        if (g_shell && g_shell->window) gtk_window_close(GTK_WINDOW(g_shell->window));
    });
}

// Shows the dialog and returns at once; the result comes later through on_file_dialog_response,
// which calls done and drops the reference created here. To be called on the main thread.
void show_file_dialog(
    bool save, const DialogOptions& options,
    std::function<void(std::vector<std::string> paths, std::optional<size_t> filter)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? (save ? "Save File" : "Open File") : options.title.c_str(),
        g_shell && g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // Splits the suggested path: "/home/me/a.txt" opens the folder "/home/me" with "a.txt" as
        // the name. A bare "a.txt" has the directory part ".", so the folder is left to GTK and
        // just the name is filled in.
        if (!options.default_path.empty()) {
            GString_ dir(g_path_get_dirname(options.default_path.c_str()));
            GString_ base(g_path_get_basename(options.default_path.c_str()));
            if (g_path_is_absolute(options.default_path.c_str()))
                gtk_file_chooser_set_current_folder(chooser, dir.get());
            gtk_file_chooser_set_current_name(chooser, base.get());
        }
    } else {
        // When opening, the default path is taken as a folder and is not split.
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        if (!options.default_path.empty())
            gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
    }
    // Owned by the signal connection below, whose destroy function deletes it. The filters are
    // added after this point so their order here equals the order in options.
    auto* pending = new PendingDialog{std::move(done), {}};
    for (const auto& [name, extensions] : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const std::string& ext : extensions)
            gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
        pending->filters.push_back(filter);
    }
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_file_dialog_response), pending,
        [](gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// GTK's own question in GTK's words (and translations), as its save dialog asks it.
void ask_before_replacing(const std::filesystem::path& file, const std::string& title,
                          std::function<void(bool replace)> done) {
    // The display form is valid UTF-8 even when the file name on disk is not, as a label needs. It
    // is for showing only and must not be used to open the file.
    GString_ name(g_filename_display_basename(file.c_str()));
    GString_ folder(g_filename_display_basename(file.parent_path().c_str()));
    GtkWidget* question = gtk_message_dialog_new(
        g_shell && g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE,
        g_dgettext("gtk30", "A file named “%s” already exists.  Do you want to replace it?"),
        name.get());
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(question),
        g_dgettext("gtk30",
                   "The file already exists in “%s”.  Replacing it will overwrite its contents."),
        folder.get());
    gtk_dialog_add_button(GTK_DIALOG(question), g_dgettext("gtk30", "_Cancel"),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(question), g_dgettext("gtk30", "_Replace"),
                          GTK_RESPONSE_ACCEPT);
    // Pressing Enter chooses Replace.
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(question), title.c_str());
    using Answer = std::function<void(bool)>;
    g_signal_connect_data(
        question, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* answer = static_cast<Answer*>(data);
            // The callback is moved out before the dialog is destroyed, because destroying it
            // disconnects this handler and its data. The dialog is gone when the answer runs, so
            // the answer may open another. Responses other than Replace, including closing the
            // dialog, count as false.
            Answer once = std::move(*answer);
            *answer = nullptr;
            gtk_widget_destroy(GTK_WIDGET(dialog));
            if (once) once(response == GTK_RESPONSE_ACCEPT);
        }),
        new Answer(std::move(done)),
        [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
    gtk_widget_show(question);
}
