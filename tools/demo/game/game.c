// The demo game: a window that names the installed version and closes by
// itself, so that a run ends with status 0 without anyone at the keyboard.
//
// The version comes from data/version.txt in the working directory, which
// the launcher sets to the game's own directory; the executable itself is
// the same in every demo version, so an update reuses all of its blocks.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtk/gtk.h>

enum { DEFAULT_SECONDS = 6 };

static char* read_version(void) {
    gchar* text = NULL;
    if (!g_file_get_contents("data/version.txt", &text, NULL, NULL)) return g_strdup("неизвестна");
    g_strstrip(text);
    return text;
}

// TALVENOR_DEMO_GAME_SECONDS shortens or lengthens the run; tests set it low.
static guint run_seconds(void) {
    const char* text = getenv("TALVENOR_DEMO_GAME_SECONDS");
    if (!text || !*text) return DEFAULT_SECONDS;
    char* end = NULL;
    long seconds = strtol(text, &end, 10);
    if (*end != '\0' || seconds < 0 || seconds > 3600) return DEFAULT_SECONDS;
    return (guint)seconds;
}

static gboolean on_timeout(gpointer window) {
    gtk_widget_destroy(GTK_WIDGET(window));
    return G_SOURCE_REMOVE;
}

static void on_quit_clicked(GtkButton* button, gpointer window) {
    (void)button;
    gtk_widget_destroy(GTK_WIDGET(window));
}

int main(int argc, char** argv) {
#ifdef TALVENOR_DEMO_GAME_CRASH
    // A broken build that dies before its window opens, the way a real
    // crash at start looks to the launcher.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
#endif
    if (!gtk_init_check(&argc, &argv)) {
        fputs("talvenor: no display\n", stderr);
        return 1;
    }
    g_autofree char* version = read_version();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Талвенор — демо");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 220);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 24);
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkWidget* title = gtk_label_new(NULL);
    g_autofree char* markup =
        g_markup_printf_escaped("<span size='xx-large' weight='bold'>Талвенор %s</span>", version);
    gtk_label_set_markup(GTK_LABEL(title), markup);
    gtk_box_pack_start(GTK_BOX(box), title, TRUE, TRUE, 0);

    guint seconds = run_seconds();
    g_autofree char* note = g_strdup_printf("Демо-игра закроется сама через %u с.", seconds);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(note), FALSE, FALSE, 0);

    GtkWidget* quit = gtk_button_new_with_label("Выйти");
    g_signal_connect(quit, "clicked", G_CALLBACK(on_quit_clicked), window);
    gtk_box_pack_start(GTK_BOX(box), quit, FALSE, FALSE, 0);

    g_timeout_add_seconds(seconds, on_timeout, window);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
