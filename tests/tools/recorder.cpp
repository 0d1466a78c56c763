// A small GTK 3 window for the keyboard tests and benchmarks.
//
// One window with a GtkTextView that takes the keyboard focus. It writes one
// JSON object per line on stdout:
//   {"event":"ready"}  once the window is mapped and the view has the focus;
//   {"event":"key","keyval":"<name>","state":["shift","ctrl","alt","super"]}
//                      for every key press that carries Control, Alt or Super
//                      (such presses are not passed on to the view);
//   {"event":"text","text":"<whole buffer>"}  on the stdin command "dump".
// Other stdin commands: "clear" empties the buffer, "quit" exits (so does the
// end of stdin). Keymap changes are handled by GDK itself.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

GtkTextView* view = nullptr;
bool mapped = false, focused = false, ready_sent = false;

void put_json_string(GString* out, const char* text) {
  g_string_append_c(out, '"');
  for (auto p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '"': g_string_append(out, "\\\""); break;
      case '\\': g_string_append(out, "\\\\"); break;
      case '\n': g_string_append(out, "\\n"); break;
      case '\r': g_string_append(out, "\\r"); break;
      case '\t': g_string_append(out, "\\t"); break;
      default:
        if (*p < 0x20 || *p == 0x7F)
          g_string_append_printf(out, "\\u%04x", *p);
        else
          g_string_append_c(out, static_cast<char>(*p));
    }
  }
  g_string_append_c(out, '"');
}

void emit(GString* line) {
  g_string_append_c(line, '\n');
  fwrite(line->str, 1, line->len, stdout);
  fflush(stdout);
  g_string_free(line, TRUE);
}

void maybe_ready() {
  if (ready_sent || !mapped || !focused) return;
  ready_sent = true;
  emit(g_string_new("{\"event\":\"ready\"}"));
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  mapped = true;
  // Without a window manager the focus must be set by hand.
  gtk_window_present(GTK_WINDOW(window));
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  maybe_ready();
  return FALSE;
}

gboolean on_view_focus(GtkWidget*, GdkEvent*, gpointer) {
  focused = true;
  maybe_ready();
  return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  const guint state = event->state;
  const bool ctrl = (state & GDK_CONTROL_MASK) != 0;
  const bool alt = (state & GDK_MOD1_MASK) != 0;
  const bool super = (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
  if (!ctrl && !alt && !super) return FALSE;
  const char* name = gdk_keyval_name(event->keyval);
  GString* line = g_string_new("{\"event\":\"key\",\"keyval\":");
  put_json_string(line, name ? name : "");
  g_string_append(line, ",\"state\":[");
  bool first = true;
  const struct {
    bool on;
    const char* name;
  } flags[] = {{(state & GDK_SHIFT_MASK) != 0, "shift"}, {ctrl, "ctrl"}, {alt, "alt"}, {super, "super"}};
  for (const auto& flag : flags) {
    if (!flag.on) continue;
    g_string_append_printf(line, "%s\"%s\"", first ? "" : ",", flag.name);
    first = false;
  }
  g_string_append(line, "]}");
  emit(line);
  return TRUE;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_AGAIN) return TRUE;
  if (status != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  g_strstrip(line);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  if (strcmp(line, "dump") == 0) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    GString* out = g_string_new("{\"event\":\"text\",\"text\":");
    put_json_string(out, text);
    g_string_append_c(out, '}');
    emit(out);
    g_free(text);
  } else if (strcmp(line, "clear") == 0) {
    gtk_text_buffer_set_text(buffer, "", 0);
  } else if (strcmp(line, "quit") == 0) {
    gtk_main_quit();
  }
  g_free(line);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Deterministic input: no input-method daemon, no accessibility bus.
  g_setenv("GTK_IM_MODULE", "gtk-im-context-simple", FALSE);
  g_setenv("NO_AT_BRIDGE", "1", FALSE);
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillbox recorder");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  view = GTK_TEXT_VIEW(gtk_text_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_view_focus), nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk_main();
  return 0;
}
