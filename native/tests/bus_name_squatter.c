// bus_name_squatter NAME: owns NAME on the session bus and answers nothing
// on it (no org.gtk.Application, no org.gtk.Actions), as an unrelated
// program of the member's that took the tracker's name first would. Prints
// "owned" once it holds the name; runs until killed.
#include <gio/gio.h>
#include <stdio.h>

static void on_acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)name;
  (void)data;
  printf("owned\n");
  fflush(stdout);
}

static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)data;
  fprintf(stderr, "bus_name_squatter: could not own %s\n", name);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_bus_own_name(G_BUS_TYPE_SESSION, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, NULL, on_acquired, on_lost, NULL,
                 NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
