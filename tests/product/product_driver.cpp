// Helper of the whole-product test, seen from outside the app as a user's tools would see it.
//
//   product_driver tree <application name>
//       Prints the application's accessibility tree (the window, its menu and the page inside
//       the web view), one JSON object per line: depth, role, name, text, current value (null
//       for a node without one), screen box, and whether the node is enabled, showing, focused,
//       selected and expanded. Exit status 1 when the application is not found.
//   product_driver focused <application name>
//       The same for the nodes that have the keyboard focus alone (the focused control and the
//       nodes that hold it), found by a walk that reads only states: a quicker look after each key.
//   product_driver drag-source <file>...
//       Opens a small window titled "Product drag source" from which the given files can be
//       dragged (as a file manager offers them); runs until it is killed.

#include <atspi/atspi.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string json_text(const char* text) {
    std::string out = "\"";
    for (const unsigned char c : std::string(text ? text : "")) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void print_node(AtspiAccessible* node, int depth) {
    gchar* role = atspi_accessible_get_role_name(node, nullptr);
    gchar* name = atspi_accessible_get_name(node, nullptr);
    gchar* text = nullptr;
    if (AtspiText* iface = atspi_accessible_get_text_iface(node)) {
        const gint count = atspi_text_get_character_count(iface, nullptr);
        text = atspi_text_get_text(iface, 0, count > 0 ? -1 : 0, nullptr);
        g_object_unref(iface);
    }
    std::string value = "null";
    if (AtspiValue* iface = atspi_accessible_get_value_iface(node)) {
        GError* error = nullptr;
        const gdouble current = atspi_value_get_current_value(iface, &error);
        if (error == nullptr && std::isfinite(current)) {
            char number[32];
            std::snprintf(number, sizeof number, "%.17g", current);
            value = number;
        }
        g_clear_error(&error);
        g_object_unref(iface);
    }
    int x = 0, y = 0, w = 0, h = 0;
    if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
        if (AtspiRect* box =
                atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            x = box->x, y = box->y, w = box->width, h = box->height;
            g_free(box);
        }
        g_object_unref(component);
    }
    bool enabled = false, showing = false, focused = false, selected = false, expanded = false;
    if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) {
        enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
        showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        selected = atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
        expanded = atspi_state_set_contains(states, ATSPI_STATE_EXPANDED);
        g_object_unref(states);
    }
    std::printf("{\"depth\":%d,\"role\":%s,\"name\":%s,\"text\":%s,\"value\":%s,\"x\":%d,"
                "\"y\":%d,\"w\":%d,\"h\":%d,\"enabled\":%s,\"showing\":%s,\"focused\":%s,"
                "\"selected\":%s,\"expanded\":%s}\n",
                depth, json_text(role).c_str(), json_text(name).c_str(), json_text(text).c_str(),
                value.c_str(), x, y, w, h, enabled ? "true" : "false", showing ? "true" : "false",
                focused ? "true" : "false", selected ? "true" : "false",
                expanded ? "true" : "false");
    g_free(role);
    g_free(name);
    g_free(text);
}

bool is_focused(AtspiAccessible* node) {
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (!states) return false;
    const bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
    return focused;
}

void walk(AtspiAccessible* node, int depth, bool focused_only) {
    if (depth > 80) return; // a cycle in a broken tree must not hang the test
    if (!focused_only || is_focused(node)) print_node(node, depth);
    const gint count = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < count; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
            walk(child, depth + 1, focused_only);
            g_object_unref(child);
        }
    }
}

int print_tree(const char* wanted, bool focused_only) {
    if (atspi_init() < 0) {
        std::fprintf(stderr, "product_driver: no accessibility bus\n");
        return 1;
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    bool found = false;
    const gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        gchar* name = atspi_accessible_get_name(app, nullptr);
        if (name && std::strcmp(name, wanted) == 0) {
            walk(app, 0, focused_only);
            found = true;
        }
        g_free(name);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found ? 0 : 1;
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer user) {
    auto* uris = static_cast<std::vector<gchar*>*>(user);
    gtk_selection_data_set_uris(data, uris->data());
}

int drag_source(int count, char** files) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "product_driver: no display\n");
        return 1;
    }
    auto* uris = new std::vector<gchar*>();
    for (int i = 0; i < count; ++i)
        uris->push_back(g_filename_to_uri(files[i], nullptr, nullptr));
    uris->push_back(nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Product drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), 1350, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    static const GtkTargetEntry kTargets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, kTargets, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), uris);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "tree") == 0) return print_tree(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "focused") == 0) return print_tree(argv[2], true);
    if (argc >= 3 && std::strcmp(argv[1], "drag-source") == 0)
        return drag_source(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: product_driver tree|focused <application> | drag-source <file>...\n");
    return 2;
}
