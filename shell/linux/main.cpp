// pexora-companion: the desktop shell.
#include "linux/gtk_shell.hpp"

int main(int argc, char** argv) {
  pexora::shell::linux_ui::run(argc, argv);
}
