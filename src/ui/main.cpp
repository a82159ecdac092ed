// kalvon-upd: the database maintenance window of the Kalvon program.
#include "ui/Program.h"

int main(int argc, char** argv) {
  return kalvon::ui::RunProgram(argc, argv);
}
