// runtime: the disc start-up menu. It shows the window and pages that "pellmark.xml",
// beside the program, describes and runs their scripts.
#include <cstdio>

#include "menu/app.h"
#include "menu/forms/gtk_toolkit.h"

int main(int argc, char** argv) {
  if (!forms::GtkToolkit::Init(&argc, &argv)) {
    std::fprintf(stderr, "runtime: cannot open the display\n");
    return 1;
  }
  forms::GtkToolkit toolkit;
  menu::App app(toolkit, menu::BuiltInSettings());
  return app.Run();
}
