// vesk-gtk-fixture: a small GTK3 application that the live-desktop tests drive on a private X
// display. One window "Vesk Fixture" at (100, 80), 480 x 600, holding a menu bar whose File menu's
// Settings… opens a modal dialog, labels, a block of one colour, an entry, a password entry, a
// button that changes a label, a check box, a combo box, a spin button, a notebook of two pages
// and a label counting the Escape presses the window gets, a list of rows with a label that names
// the selected one, plus, on request, a second window
// whose label keeps changing, and a second password entry whose placeholder names no password
// ("Code word", holding "s3cret-words").
//
//   vesk-gtk-fixture [--rows N] [--changing] [--code-word] [--class NAME] [--small] [--narrow]
//                    [--at X Y] [--slow-keys MS] [--idle-keys] [--escapes-to FILE] [--chooser FOLDER]
//                    [--resizing]
//                    [--secrets KIND]
//
// --secrets shows, in place of the main window, "Vesk Secrets" at (100, 80), 480 x 600, holding a
// secret ("open-sesame-42", drawn 40 pixels high in pure green, (0, 200, 0)) in a form of one KIND:
//   labelled   an entry showing it, named by a label "Password" whose mnemonic widget it is
//   related    the same, named only through an accessibility relation to the label
//   long       a list of 900 rows above the labelled entry
//   german     an entry showing it, named by a label "Passwort:"
//   described  an entry showing it, without a label, its accessible description "Your password"
//   textview   a text view showing it, named by a label "Password"
//   pin        a spin button showing 4242424, named by a label "PIN"
//   cell       a table (Site, Password) of 3 rows whose Password column is edited in place:
//              SIGUSR1 starts editing row 1's password (hidden) and titles the window "Vesk
//              Secrets editing", SIGUSR2 shows it
//   cellshown  the same, its editor showing the password from the start
//   shift      an entry holding "a plain note", then a hidden entry "Code word" holding it:
//              SIGUSR2 removes the note and shows the code word
// After SIGUSR2 the window's title is "Vesk Secrets shown".
//   dialog     the window, and a dialog "Vesk Sign In" over it holding the labelled entry
//   far        an empty entry, a list of 900 rows, then the hidden code word; SIGUSR2 shows it
//   deep       an empty entry, then the hidden code word inside 45 nested boxes; SIGUSR2 shows it
//   crowd      as deep, with a scrolled list of 3000 labels beside the code word inside the boxes
//   popover    a button "Key" whose popover, open, holds the hidden code word; SIGUSR2 shows it
//   flip       an empty entry, then the hidden code word; SIGUSR2 shows and hides it again every
//              30 ms from then on
//   column     a table (Site, Password) of 2 rows whose Password column shows it
//   swap       an entry showing it, named by a label "Password"; SIGUSR2 puts a label showing it
//              in the entry's place
//   swaptabs   the same, SIGUSR2 putting there a notebook whose tab shows it and a combo box
//              whose chosen item is it
//   busy       an entry named "Password" holding it hidden, beside a clock label that changes
//              every 50 ms, a progress bar that pulses every 50 ms and a log that grows a line
//              every 100 ms
// A hidden secret is drawn as blanks, so any green in a picture is the secret shown.
//
// --small shows, in place of the main window, "Vesk Small" at (700, 300), 240 x 160: a label
// "Clicks: N" over a pad ("Pad") that counts the left clicks it gets, and below them a calculator's
// display "Display: N" of what is typed into the window, updated at each key: digits make a number,
// + - * take the next one and = shows the result, as a pocket calculator's (--slow-keys: each key
// takes MS milliseconds to handle, as a busy app's would; --idle-keys: each key is handled in an idle
// callback, after the events that came meanwhile). --narrow makes it 120 points wide; --at
// puts it at (X, Y); --resizing makes it 60 points wider and narrower again, a step every 5 ms.
// --chooser shows in its place
// a file chooser "Vesk Open" on FOLDER, 640 x 480; the file it opens then shows in a window
// "Vesk Chosen" as "Chose: NAME".
// --class gives its windows the class NAME (WM_CLASS) in place of "Vesk-gtk-fixture".
// --escapes-to appends a line to FILE at each Escape press its window gets (read without asking
// the app anything).
//
// SIGUSR1 hides the main window (it leaves the screen, the process goes on); SIGUSR2 shows the
// code word as plain text and shows the window again; SIGWINCH moves it 12 points down.
//
// When the main window is on screen it prints "ready" on standard output. It ends on SIGTERM.
//
// It also plays the person, as another X client on the core XTest devices, and then ends:
//
//   vesk-gtk-fixture --person-click X Y | --person-key | --person-escape | --person-scroll X Y |
//                    --person-move X Y
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

struct Widgets {
  GtkWidget* greeting = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* changing = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* codeWord = nullptr;
  long ticks = 0;
  int width = 0;  // the small window's, for --resizing
  bool widened = false;
};

void greet(GtkButton*, gpointer data) {
  auto* w = static_cast<Widgets*>(data);
  const std::string text = std::string("Hello, ") + gtk_entry_get_text(GTK_ENTRY(w->name));
  gtk_label_set_text(GTK_LABEL(w->greeting), text.c_str());
}

// Each Escape the window receives is counted in a label: "Escapes: N".
gboolean countEscape(GtkWidget*, GdkEventKey* event, gpointer label) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  auto* count = static_cast<long*>(g_object_get_data(G_OBJECT(label), "count"));
  const std::string text = "Escapes: " + std::to_string(++*count);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  return TRUE;
}

// Appends a line to the file at each Escape press; the key goes on to the window's other handlers.
gboolean noteEscape(GtkWidget*, GdkEventKey* event, gpointer file) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  if (FILE* out = std::fopen(static_cast<const char*>(file), "a")) {
    std::fputs("Escape\n", out);
    std::fclose(out);
  }
  return FALSE;
}

gboolean tick(gpointer data) {
  auto* w = static_cast<Widgets*>(data);
  const std::string text = "Tick " + std::to_string(++w->ticks);
  gtk_label_set_text(GTK_LABEL(w->changing), text.c_str());
  return G_SOURCE_CONTINUE;
}

// The chosen row shows in a label: "Selected: Row N".
void showSelected(GtkTreeSelection* selection, gpointer label) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  if (!gtk_tree_selection_get_selected(selection, &model, &it)) return;
  gchar* text = nullptr;
  gtk_tree_model_get(model, &it, 0, &text, -1);
  const std::string shown = std::string("Selected: ") + (text ? text : "");
  g_free(text);
  gtk_label_set_text(GTK_LABEL(label), shown.c_str());
}

GtkWidget* rowsList(long rows, GtkWidget* selectedLabel) {
  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  for (long i = 1; i <= rows; ++i) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    const std::string text = "Row " + std::to_string(i);
    gtk_list_store_set(store, &it, 0, text.c_str(), -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view),
                              gtk_tree_view_column_new_with_attributes("Item", gtk_cell_renderer_text_new(),
                                                                       "text", 0, nullptr));
  g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), "changed", G_CALLBACK(showSelected),
                   selectedLabel);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  return scroller;
}

// A block of one known colour, (204, 26, 26), named "Swatch" for accessibility: captures of the
// window are checked against it.
gboolean paintSwatch(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
  cairo_paint(cr);
  return TRUE;
}

GtkWidget* swatch() {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 120, 40);
  gtk_widget_set_halign(area, GTK_ALIGN_CENTER);
  g_signal_connect(area, "draw", G_CALLBACK(paintSwatch), nullptr);
  atk_object_set_name(gtk_widget_get_accessible(area), "Swatch");
  return area;
}

// Settings… opens a modal dialog and runs its loop until it is closed, as many apps' menus do.
void openSettings(GtkMenuItem* item, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(item));
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Vesk Settings", GTK_WINDOW(window), GTK_DIALOG_MODAL, "Close",
                                                  GTK_RESPONSE_CLOSE, nullptr);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), gtk_label_new("Nothing to set"));
  gtk_widget_show_all(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

GtkWidget* menuBar() {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = gtk_menu_item_new_with_label("File");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* settings = gtk_menu_item_new_with_label("Settings…");
  g_signal_connect(settings, "activate", G_CALLBACK(openSettings), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), settings);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  return bar;
}

// A spin button named "Amount" holding 50, and a notebook of two pages, "First" and "Second".
GtkWidget* spinAndPages() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* spin = gtk_spin_button_new_with_range(0, 100, 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), 50);
  atk_object_set_name(gtk_widget_get_accessible(spin), "Amount");
  gtk_container_add(GTK_CONTAINER(box), spin);
  GtkWidget* pages = gtk_notebook_new();
  for (const char* name : {"First", "Second"}) {
    const std::string text = std::string(name) + " page";
    gtk_notebook_append_page(GTK_NOTEBOOK(pages), gtk_label_new(text.c_str()), gtk_label_new(name));
  }
  gtk_container_add(GTK_CONTAINER(box), pages);
  return box;
}

GtkWidget* mainWindow(Widgets& w, long rows) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vesk Fixture");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 600);
  gtk_window_move(GTK_WINDOW(window), 100, 80);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), menuBar());
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Welcome to the fixture"));
  gtk_container_add(GTK_CONTAINER(box), swatch());
  w.name = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(w.name), "Your name");
  gtk_container_add(GTK_CONTAINER(box), w.name);
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2");
  gtk_entry_set_placeholder_text(GTK_ENTRY(password), "Password");
  gtk_container_add(GTK_CONTAINER(box), password);
  GtkWidget* button = gtk_button_new_with_label("Greet");
  g_signal_connect(button, "clicked", G_CALLBACK(greet), &w);
  gtk_container_add(GTK_CONTAINER(box), button);
  w.greeting = gtk_label_new("Nobody greeted yet");
  gtk_container_add(GTK_CONTAINER(box), w.greeting);
  gtk_container_add(GTK_CONTAINER(box), gtk_check_button_new_with_label("Subscribe"));
  GtkWidget* combo = gtk_combo_box_text_new();
  for (const char* colour : {"Red", "Green", "Blue"}) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), colour);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  gtk_container_add(GTK_CONTAINER(box), combo);
  GtkWidget* row = spinAndPages();
  GtkWidget* escapes = gtk_label_new("Escapes: 0");
  g_object_set_data_full(G_OBJECT(escapes), "count", new long(0), [](gpointer p) { delete static_cast<long*>(p); });
  g_signal_connect(window, "key-press-event", G_CALLBACK(countEscape), escapes);
  gtk_container_add(GTK_CONTAINER(row), escapes);
  gtk_container_add(GTK_CONTAINER(box), row);
  GtkWidget* selected = gtk_label_new("Selected: none");
  gtk_container_add(GTK_CONTAINER(box), selected);
  gtk_container_add(GTK_CONTAINER(box), rowsList(rows, selected));
  return window;
}

// The small window: a label "Clicks: N" over a pad, named "Pad", that counts the clicks it gets.
gboolean countClick(GtkWidget*, GdkEventButton* event, gpointer label) {
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  auto* count = static_cast<long*>(g_object_get_data(G_OBJECT(label), "count"));
  const std::string text = "Clicks: " + std::to_string(++*count);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  return TRUE;
}

// The calculator: each key is handled after `slowKeys` ms; the display shows the number being
// typed, or the last result.
long slowKeys = 0;
struct Calculator {
  long long result = 0;
  long long entry = 0;
  char op = 0;
  bool typing = false;
};
bool idleKeys = false;  // keys handled in idle callbacks, after the events the app has meanwhile
void calculateKey(gunichar c, gpointer label) {
  static Calculator calc;
  if (slowKeys > 0) g_usleep(static_cast<gulong>(slowKeys) * 1000);
  if (c >= '0' && c <= '9') {
    calc.entry = (calc.typing ? calc.entry * 10 : 0) + (c - '0');
    calc.typing = true;
  } else {
    if (calc.typing) {
      calc.result = calc.op == '+' ? calc.result + calc.entry
                  : calc.op == '-' ? calc.result - calc.entry
                  : calc.op == '*' ? calc.result * calc.entry
                                   : calc.entry;
    }
    calc.typing = false;
    calc.op = c == '=' ? 0 : static_cast<char>(c);
  }
  const std::string text = "Display: " + std::to_string(calc.typing ? calc.entry : calc.result);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

gboolean calculate(GtkWidget*, GdkEventKey* event, gpointer label) {
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  if (!c || !std::strchr("0123456789+-*=", static_cast<int>(c))) return FALSE;
  if (!idleKeys) {
    calculateKey(c, label);
    return TRUE;
  }
  auto* key = new std::pair<gunichar, gpointer>(c, label);
  g_idle_add(+[](gpointer data) -> gboolean {
    auto* k = static_cast<std::pair<gunichar, gpointer>*>(data);
    calculateKey(k->first, k->second);
    delete k;
    return G_SOURCE_REMOVE;
  }, key);
  return TRUE;
}

GtkWidget* smallWindow(int width, int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vesk Small");
  gtk_window_set_default_size(GTK_WINDOW(window), width, 160);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), x, y);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkWidget* clicks = gtk_label_new("Clicks: 0");
  g_object_set_data_full(G_OBJECT(clicks), "count", new long(0), [](gpointer p) { delete static_cast<long*>(p); });
  gtk_container_add(GTK_CONTAINER(box), clicks);
  GtkWidget* pad = gtk_drawing_area_new();
  gtk_widget_set_size_request(pad, width, 120);
  gtk_widget_add_events(pad, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(pad, "button-press-event", G_CALLBACK(countClick), clicks);
  atk_object_set_name(gtk_widget_get_accessible(pad), "Pad");
  gtk_container_add(GTK_CONTAINER(box), pad);
  GtkWidget* display = gtk_label_new("Display: 0");
  gtk_container_add(GTK_CONTAINER(box), display);
  g_signal_connect(window, "key-press-event", G_CALLBACK(calculate), display);
  return window;
}

// The chooser: a file chooser "Vesk Open" on a folder; what it opens shows in a window
// "Vesk Chosen" as "Chose: NAME".
void chosen(GtkDialog* dialog, gint response, gpointer) {
  if (response != GTK_RESPONSE_ACCEPT) return;
  gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  gchar* name = path ? g_path_get_basename(path) : g_strdup("");
  const std::string text = std::string("Chose: ") + name;
  g_free(name);
  g_free(path);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vesk Chosen");
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 80);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new(text.c_str()));
  gtk_widget_hide(GTK_WIDGET(dialog));
  gtk_widget_show_all(window);
}

GtkWidget* chooserWindow(const char* folder) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Vesk Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel",
                                                  GTK_RESPONSE_CANCEL, "Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 640, 480);
  gtk_window_move(GTK_WINDOW(dialog), 100, 80);
  g_signal_connect(dialog, "response", G_CALLBACK(chosen), nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return dialog;
}

void showChanging(Widgets& w) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vesk Changing");
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 120);
  gtk_window_move(GTK_WINDOW(window), 700, 80);
  w.changing = gtk_label_new("Tick 0");
  gtk_container_add(GTK_CONTAINER(window), w.changing);
  gtk_widget_show_all(window);
  g_timeout_add(40, tick, &w);
}

void addCodeWord(Widgets& w) {
  w.codeWord = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(w.codeWord), FALSE);
  gtk_entry_set_text(GTK_ENTRY(w.codeWord), "s3cret-words");
  gtk_entry_set_placeholder_text(GTK_ENTRY(w.codeWord), "Code word");
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.window));
  gtk_container_add(GTK_CONTAINER(box), w.codeWord);
  gtk_box_reorder_child(GTK_BOX(box), w.codeWord, 1);
}

gboolean hideWindow(gpointer data) {
  gtk_widget_hide(static_cast<Widgets*>(data)->window);
  return G_SOURCE_CONTINUE;
}

gboolean moveDown(gpointer data) {
  GtkWindow* window = GTK_WINDOW(static_cast<Widgets*>(data)->window);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_move(window, x, y + 12);
  return G_SOURCE_CONTINUE;
}

gboolean flipWidth(gpointer data) {
  auto* w = static_cast<Widgets*>(data);
  w->widened = !w->widened;
  gtk_widget_set_size_request(w->window, w->width + (w->widened ? 60 : 0), 160);
  return G_SOURCE_CONTINUE;
}

gboolean revealAndShow(gpointer data) {
  auto* w = static_cast<Widgets*>(data);
  if (w->codeWord) gtk_entry_set_visibility(GTK_ENTRY(w->codeWord), TRUE);
  gtk_widget_show(w->window);
  return G_SOURCE_CONTINUE;
}

// --- The secrets window ---

constexpr const char* secret = "open-sesame-42";

struct Secrets {
  GtkWidget* window = nullptr;
  GtkWidget* note = nullptr;
  GtkWidget* codeWord = nullptr;
  GtkTreeView* table = nullptr;
  GtkWidget* editor = nullptr;
  bool flips = false;
  bool editorShows = false;
  GtkWidget* swapped = nullptr;  // the labelled entry that a label showing the secret replaces
  bool swapsIntoTabs = false;    // a notebook's tab and a combo's chosen item take its place
};

// Widgets named "secret" draw their text large in pure green.
void styleSecrets() {
  GtkCssProvider* css = gtk_css_provider_new();
  // Also where the text is selected (an editor selects all of it).
  gtk_css_provider_load_from_data(css,
                                  "#secret { font-size: 40px; color: rgb(0, 200, 0); }"
                                  "#secret selection { color: rgb(0, 200, 0); background-color: white; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

GtkWidget* secretEntry(bool visible) {
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_name(entry, "secret");
  gtk_entry_set_visibility(GTK_ENTRY(entry), visible);
  gtk_entry_set_invisible_char(GTK_ENTRY(entry), ' ');
  gtk_entry_set_text(GTK_ENTRY(entry), secret);
  return entry;
}

// A label "Password" and the entry it names: as its mnemonic widget, or only through the
// accessibility relation.
GtkWidget* labelledSecret(bool mnemonic) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* label = gtk_label_new_with_mnemonic("_Password");
  GtkWidget* entry = secretEntry(true);
  if (mnemonic) {
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  } else {
    atk_object_add_relationship(gtk_widget_get_accessible(entry), ATK_RELATION_LABELLED_BY,
                                gtk_widget_get_accessible(label));
  }
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_container_add(GTK_CONTAINER(box), entry);
  return box;
}

// The password editor gets the secret to edit, hidden, drawn as the secrets are.
void editingStarted(GtkCellRenderer*, GtkCellEditable* editable, gchar*, gpointer data) {
  auto* s = static_cast<Secrets*>(data);
  s->editor = GTK_WIDGET(editable);
  gtk_widget_set_name(s->editor, "secret");
  gtk_entry_set_visibility(GTK_ENTRY(s->editor), s->editorShows);
  gtk_entry_set_invisible_char(GTK_ENTRY(s->editor), ' ');
  gtk_entry_set_text(GTK_ENTRY(s->editor), secret);
}

GtkWidget* passwordTable(Secrets& s) {
  GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
  for (const char* site : {"mail", "bank", "shop"}) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, site, 1, "••••••", -1);
  }
  s.table = GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store)));
  g_object_unref(store);
  gtk_tree_view_append_column(s.table, gtk_tree_view_column_new_with_attributes("Site", gtk_cell_renderer_text_new(),
                                                                                 "text", 0, nullptr));
  GtkCellRenderer* password = gtk_cell_renderer_text_new();
  g_object_set(password, "editable", TRUE, nullptr);
  g_signal_connect(password, "editing-started", G_CALLBACK(editingStarted), &s);
  gtk_tree_view_append_column(s.table, gtk_tree_view_column_new_with_attributes("Password", password, "text", 1,
                                                                                 nullptr));
  return GTK_WIDGET(s.table);
}

// The hidden entry "Code word" holding the secret.
GtkWidget* codeWord(Secrets& s) {
  s.codeWord = secretEntry(false);
  gtk_entry_set_placeholder_text(GTK_ENTRY(s.codeWord), "Code word");
  return s.codeWord;
}

// A button "Key" whose popover holds the code word; the popover opens at once.
GtkWidget* keyPopover(Secrets& s) {
  GtkWidget* button = gtk_menu_button_new();
  gtk_button_set_label(GTK_BUTTON(button), "Key");
  GtkWidget* popover = gtk_popover_new(button);
  GtkWidget* entry = codeWord(s);
  gtk_container_add(GTK_CONTAINER(popover), entry);
  gtk_widget_show(entry);
  gtk_menu_button_set_popover(GTK_MENU_BUTTON(button), popover);
  g_signal_connect(button, "map", G_CALLBACK(+[](GtkWidget* b, gpointer) {
                     gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), TRUE);
                   }),
                   nullptr);
  return button;
}

// A label with a mnemonic, and the widget it names below it.
GtkWidget* labelled(const char* text, GtkWidget* widget) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* label = gtk_label_new_with_mnemonic(text);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), widget);
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_container_add(GTK_CONTAINER(box), widget);
  return box;
}

// The other forms a password is shown in.
GtkWidget* otherSecret(const std::string& kind) {
  if (kind == "german") return labelled("_Passwort:", secretEntry(true));
  if (kind == "described") {
    GtkWidget* entry = secretEntry(true);
    atk_object_set_description(gtk_widget_get_accessible(entry), "Your password");
    return entry;
  }
  if (kind == "textview") {
    GtkWidget* view = gtk_text_view_new();
    gtk_widget_set_name(view, "secret");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), secret, -1);
    return labelled("_Password", view);
  }
  GtkWidget* pin = gtk_spin_button_new_with_range(0, 9999999, 1);
  gtk_widget_set_name(pin, "secret");
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(pin), 4242424);
  return labelled("_PIN", pin);
}

// A table whose Password column shows the secret, drawn as the secrets are.
GtkWidget* secretColumn() {
  GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
  for (const char* site : {"mail", "bank"}) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, site, 1, secret, -1);
  }
  GtkTreeView* table = GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store)));
  g_object_unref(store);
  gtk_tree_view_append_column(table, gtk_tree_view_column_new_with_attributes("Site", gtk_cell_renderer_text_new(),
                                                                               "text", 0, nullptr));
  GtkCellRenderer* password = gtk_cell_renderer_text_new();
  g_object_set(password, "foreground", "rgb(0,200,0)", "size-points", 30.0, nullptr);
  gtk_tree_view_append_column(table, gtk_tree_view_column_new_with_attributes("Password", password, "text", 1,
                                                                               nullptr));
  return GTK_WIDGET(table);
}

// A hidden password among elements that never stop changing.
GtkWidget* busySecrets() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* clock = gtk_label_new("0");
  GtkWidget* progress = gtk_progress_bar_new();
  GtkWidget* log = gtk_text_view_new();
  gtk_widget_set_size_request(log, -1, 120);
  GtkWidget* entry = secretEntry(false);
  GtkWidget* label = gtk_label_new_with_mnemonic("_Password");
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  for (GtkWidget* w : {clock, progress, label, entry, log}) gtk_container_add(GTK_CONTAINER(box), w);
  g_timeout_add(50, +[](gpointer clockLabel) {
    const std::string text = std::to_string(g_get_monotonic_time() / 1000);
    gtk_label_set_text(GTK_LABEL(clockLabel), text.c_str());
    return gboolean(G_SOURCE_CONTINUE);
  }, clock);
  g_timeout_add(50, +[](gpointer bar) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    return gboolean(G_SOURCE_CONTINUE);
  }, progress);
  g_timeout_add(100, +[](gpointer view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, "a line of the log\n", -1);
    return gboolean(G_SOURCE_CONTINUE);
  }, log);
  return box;
}

void fillSecrets(Secrets& s, const std::string& kind, GtkWidget* box) {
  if (kind == "labelled" || kind == "related") {
    gtk_container_add(GTK_CONTAINER(box), labelledSecret(kind == "labelled"));
  } else if (kind == "german" || kind == "described" || kind == "textview" || kind == "pin") {
    gtk_container_add(GTK_CONTAINER(box), otherSecret(kind));
  } else if (kind == "long") {
    gtk_container_add(GTK_CONTAINER(box), rowsList(900, gtk_label_new("")));
    gtk_container_add(GTK_CONTAINER(box), labelledSecret(true));
  } else if (kind == "cell" || kind == "cellshown") {
    s.editorShows = kind == "cellshown";
    gtk_container_add(GTK_CONTAINER(box), passwordTable(s));
  } else if (kind == "shift") {
    s.note = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(s.note), "a plain note");
    gtk_container_add(GTK_CONTAINER(box), s.note);
    gtk_container_add(GTK_CONTAINER(box), codeWord(s));
  } else if (kind == "far") {
    gtk_container_add(GTK_CONTAINER(box), gtk_entry_new());  // it takes the focus
    gtk_container_add(GTK_CONTAINER(box), rowsList(900, gtk_label_new("")));
    gtk_container_add(GTK_CONTAINER(box), codeWord(s));
  } else if (kind == "flip") {
    s.flips = true;
    gtk_container_add(GTK_CONTAINER(box), gtk_entry_new());  // it takes the focus
    gtk_container_add(GTK_CONTAINER(box), codeWord(s));
  } else if (kind == "deep" || kind == "crowd") {
    gtk_container_add(GTK_CONTAINER(box), gtk_entry_new());  // it takes the focus
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (kind == "crowd") {
      GtkWidget* labels = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      for (int i = 0; i < 3000; ++i) gtk_container_add(GTK_CONTAINER(labels), gtk_label_new("crowd"));
      GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_widget_set_size_request(scrolled, -1, 200);
      gtk_container_add(GTK_CONTAINER(scrolled), labels);
      gtk_container_add(GTK_CONTAINER(inner), scrolled);
    }
    gtk_container_add(GTK_CONTAINER(inner), codeWord(s));
    for (int i = 0; i < 45; ++i) {
      GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_container_add(GTK_CONTAINER(outer), inner);
      inner = outer;
    }
    gtk_container_add(GTK_CONTAINER(box), inner);
  } else if (kind == "popover") {
    gtk_container_add(GTK_CONTAINER(box), keyPopover(s));
  } else if (kind == "column") {
    gtk_container_add(GTK_CONTAINER(box), secretColumn());
  } else if (kind == "swap" || kind == "swaptabs") {
    s.swapsIntoTabs = kind == "swaptabs";
    s.swapped = labelledSecret(true);
    gtk_container_add(GTK_CONTAINER(box), s.swapped);
  } else if (kind == "busy") {
    gtk_container_add(GTK_CONTAINER(box), busySecrets());
  }
}

GtkWidget* secretsWindow(Secrets& s, const std::string& kind) {
  styleSecrets();
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), "Vesk Secrets");
  gtk_window_set_default_size(GTK_WINDOW(s.window), 480, 600);
  gtk_window_move(GTK_WINDOW(s.window), 100, 80);
  g_signal_connect(s.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(s.window), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Keep these safe"));
  fillSecrets(s, kind, box);
  return s.window;
}

// The sign-in dialog over the secrets window.
gboolean showSignIn(gpointer data) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Vesk Sign In", GTK_WINDOW(data), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                  "Close", GTK_RESPONSE_CLOSE, nullptr);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 360, 240);
  gtk_window_move(GTK_WINDOW(dialog), 160, 200);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), labelledSecret(true));
  gtk_widget_show_all(dialog);
  return G_SOURCE_REMOVE;
}

gboolean beginEditing(gpointer data) {
  auto* s = static_cast<Secrets*>(data);
  if (!s->table) return G_SOURCE_CONTINUE;
  GtkTreePath* path = gtk_tree_path_new_from_indices(1, -1);
  gtk_widget_grab_focus(GTK_WIDGET(s->table));
  gtk_tree_view_set_cursor(s->table, path, gtk_tree_view_get_column(s->table, 1), TRUE);
  gtk_tree_path_free(path);
  gtk_window_set_title(GTK_WINDOW(s->window), "Vesk Secrets editing");
  return G_SOURCE_CONTINUE;
}

// A notebook whose one tab is `tab`, and a combo box whose chosen item is the secret.
GtkWidget* tabsShowing(GtkWidget* tab) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* notebook = gtk_notebook_new();
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_label_new("page"), tab);
  GtkWidget* combo = gtk_combo_box_text_new();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "plain");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), secret);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 1);
  gtk_container_add(GTK_CONTAINER(box), notebook);
  gtk_container_add(GTK_CONTAINER(box), combo);
  return box;
}

// Shows the secret, and says so in the window's title.
gboolean revealSecret(gpointer data) {
  auto* s = static_cast<Secrets*>(data);
  if (s->editor) gtk_entry_set_visibility(GTK_ENTRY(s->editor), TRUE);
  if (s->note) {
    gtk_widget_destroy(s->note);
    s->note = nullptr;
  }
  if (s->codeWord) gtk_entry_set_visibility(GTK_ENTRY(s->codeWord), TRUE);
  if (s->swapped) {
    GtkWidget* box = gtk_widget_get_parent(s->swapped);
    gtk_widget_destroy(s->swapped);
    s->swapped = nullptr;
    GtkWidget* shown = gtk_label_new(secret);
    gtk_widget_set_name(shown, "secret");
    gtk_container_add(GTK_CONTAINER(box), s->swapsIntoTabs ? tabsShowing(shown) : shown);
    gtk_widget_show_all(box);
  }
  if (s->flips && s->codeWord)
    g_timeout_add(30, +[](gpointer entry) {
      gtk_entry_set_visibility(GTK_ENTRY(entry), !gtk_entry_get_visibility(GTK_ENTRY(entry)));
      return gboolean(G_SOURCE_CONTINUE);
    }, s->codeWord);
  gtk_window_set_title(GTK_WINDOW(s->window), "Vesk Secrets shown");
  return G_SOURCE_CONTINUE;
}

gboolean announce(gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

// Under LeakSanitizer: the toolkit's one-time allocations live until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libX11\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgtk-3\nleak:libgdk-3\nleak:libfontconfig\n";
}

namespace {

int runSecrets(Secrets& s, const std::string& kind) {
  gtk_widget_show_all(secretsWindow(s, kind));
  if (kind == "dialog") showSignIn(s.window);
  g_unix_signal_add(SIGUSR1, beginEditing, &s);
  g_unix_signal_add(SIGUSR2, revealSecret, &s);
  g_idle_add(announce, nullptr);
  gtk_main();
  return 0;
}

// The person's input: 0 when sent.
int person(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const std::string what = argv[1];
  if (what == "--person-key" || what == "--person-escape") {
    const KeyCode key = XKeysymToKeycode(display, what == "--person-key" ? XK_Shift_L : XK_Escape);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
  } else if (what == "--person-move" && argc >= 4) {
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
  } else if (argc >= 4) {
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    const unsigned button = what == "--person-scroll" ? 4 : 1;
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  } else {
    return 2;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--person-", 9) == 0) return person(argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--class") == 0) gdk_set_program_class(argv[i + 1]);
  }
  gtk_init(&argc, &argv);
  // A still window: captures taken one after the other are the same image.
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  long rows = 20;
  bool changing = false;
  bool codeWord = false;
  bool small = false;
  bool resizing = false;
  int smallWidth = 240, smallX = 700, smallY = 300;
  const char* chooserFolder = nullptr;
  const char* secretsKind = nullptr;
  const char* escapesFile = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--secrets") == 0 && i + 1 < argc) secretsKind = argv[++i];
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) rows = std::strtol(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--changing") == 0) changing = true;
    if (std::strcmp(argv[i], "--code-word") == 0) codeWord = true;
    if (std::strcmp(argv[i], "--small") == 0) small = true;
    if (std::strcmp(argv[i], "--narrow") == 0) smallWidth = 120;
    if (std::strcmp(argv[i], "--resizing") == 0) resizing = true;
    if (std::strcmp(argv[i], "--at") == 0 && i + 2 < argc) {
      smallX = std::atoi(argv[++i]);
      smallY = std::atoi(argv[++i]);
    }
    if (std::strcmp(argv[i], "--slow-keys") == 0 && i + 1 < argc) slowKeys = std::strtol(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--idle-keys") == 0) idleKeys = true;
    if (std::strcmp(argv[i], "--chooser") == 0 && i + 1 < argc) chooserFolder = argv[++i];
    if (std::strcmp(argv[i], "--escapes-to") == 0 && i + 1 < argc) escapesFile = argv[++i];
  }
  Widgets widgets;
  Secrets secrets;
  if (secretsKind) return runSecrets(secrets, secretsKind);
  widgets.window = chooserFolder ? chooserWindow(chooserFolder) : small ? smallWindow(smallWidth, smallX, smallY) : mainWindow(widgets, rows);
  if (codeWord) addCodeWord(widgets);
  if (escapesFile) g_signal_connect(widgets.window, "key-press-event", G_CALLBACK(noteEscape), const_cast<char*>(escapesFile));
  if (chooserFolder) {
    gtk_widget_show(widgets.window);  // the chooser keeps some of its parts hidden
  } else {
    gtk_widget_show_all(widgets.window);
  }
  g_unix_signal_add(SIGUSR1, hideWindow, &widgets);
  g_unix_signal_add(SIGUSR2, revealAndShow, &widgets);
  g_unix_signal_add(SIGWINCH, moveDown, &widgets);
  widgets.width = smallWidth;
  if (small && resizing) g_timeout_add(5, flipWidth, &widgets);
  if (changing) showChanging(widgets);
  g_idle_add(announce, nullptr);
  gtk_main();
  return 0;
}
