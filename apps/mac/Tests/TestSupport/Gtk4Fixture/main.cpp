// A small GTK 4 application for the live tests of the look's password guard: a window "Vesk
// Secrets 4", 480 x 400, holding a secret ("open-sesame-42", drawn 40 pixels high in pure green,
// (0, 200, 0)) in a form of one KIND:
//   vesk-gtk4-fixture --secrets KIND
//   peek     a password entry with its peek icon, the secret hidden; SIGUSR2 shows it as the
//            peek icon would
//   entry    an entry with its visibility off, named by a label "Code word"; SIGUSR2 shows it
// With --at X Y the window moves itself to that screen point once shown (also under a window
// manager, which honours a client's move of its own window).
// A hidden secret is drawn as blanks, so any green in a picture is the secret shown. After
// SIGUSR2 the window's title is "Vesk Secrets shown". Prints "ready" once the window shows.
#include <gtk/gtk.h>
#include <gdk/x11/gdkx.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include <glib-unix.h>

namespace {

constexpr const char* secret = "open-sesame-42";

struct Secrets {
  GtkWidget* window = nullptr;
  GtkWidget* field = nullptr;  // the password entry or the entry
  GMainLoop* loop = nullptr;
  int atX = -1, atY = -1;  // where the window moves itself, when asked
};

// Widgets named "secret" draw their text large in pure green.
void styleSecrets() {
  GtkCssProvider* css = gtk_css_provider_new();
  // Also where the text is selected (a focused entry selects all of it).
  gtk_css_provider_load_from_data(css,
                                  "#secret, #secret text { font-size: 40px; color: rgb(0, 200, 0); }"
                                  "#secret text selection { color: rgb(0, 200, 0); background-color: white; }",
                                  -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The text widget inside a password entry or an entry, which draws the secret.
GtkText* textOf(GtkWidget* field) {
  for (GtkWidget* child = gtk_widget_get_first_child(field); child; child = gtk_widget_get_next_sibling(child))
    if (GTK_IS_TEXT(child)) return GTK_TEXT(child);
  return nullptr;
}

GtkWidget* fieldOf(const std::string& kind, GtkWidget* box) {
  if (kind == "peek") {
    GtkWidget* entry = gtk_password_entry_new();
    gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(entry), TRUE);
    gtk_editable_set_text(GTK_EDITABLE(entry), secret);
    gtk_box_append(GTK_BOX(box), entry);
    return entry;
  }
  GtkWidget* label = gtk_label_new_with_mnemonic("_Code word");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_editable_set_text(GTK_EDITABLE(entry), secret);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  gtk_box_append(GTK_BOX(box), label);
  gtk_box_append(GTK_BOX(box), entry);
  return entry;
}

gboolean reveal(gpointer data) {
  auto* s = static_cast<Secrets*>(data);
  if (GtkText* text = textOf(s->field)) gtk_text_set_visibility(text, TRUE);
  gtk_window_set_title(GTK_WINDOW(s->window), "Vesk Secrets shown");
  return G_SOURCE_CONTINUE;
}

gboolean announce(gpointer data) {
  auto* s = static_cast<Secrets*>(data);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(s->window));
  if (s->atX >= 0 && GDK_IS_X11_SURFACE(surface)) {
    Display* display = GDK_SURFACE_XDISPLAY(surface);
    XMoveWindow(display, GDK_SURFACE_XID(surface), s->atX, s->atY);
    XSync(display, False);
  }
  std::puts("ready");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean quit(gpointer data) {
  g_main_loop_quit(static_cast<Secrets*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind = "peek";
  Secrets s;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--secrets") == 0) kind = argv[i + 1];
    if (std::strcmp(argv[i], "--at") == 0 && i + 2 < argc) {
      s.atX = std::atoi(argv[i + 1]);
      s.atY = std::atoi(argv[i + 2]);
    }
  }
  gtk_init();
  styleSecrets();
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(s.window), "Vesk Secrets 4");
  gtk_window_set_default_size(GTK_WINDOW(s.window), 480, 400);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_window_set_child(GTK_WINDOW(s.window), box);
  gtk_box_append(GTK_BOX(box), gtk_label_new("Keep these safe"));
  s.field = fieldOf(kind, box);
  gtk_widget_set_name(s.field, "secret");
  if (GtkText* text = textOf(s.field)) gtk_text_set_invisible_char(text, ' ');
  g_signal_connect_swapped(s.window, "close-request", G_CALLBACK(quit), &s);
  gtk_window_present(GTK_WINDOW(s.window));
  g_unix_signal_add(SIGUSR2, reveal, &s);
  g_unix_signal_add(SIGTERM, quit, &s);
  g_timeout_add(300, announce, &s);
  g_main_loop_run(s.loop);
  return 0;
}
