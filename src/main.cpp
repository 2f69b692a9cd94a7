/*
 * Starts the application and exits with status 0 once it returns.
 */
#include "app/shell_app.h"

int main() {
  vidlark::app::run();
}
