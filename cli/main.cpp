/*
 * Prepares the standard streams before the driver uses them, then returns its status.
 */
#include "core/platform.h"
#include "driver.h"

int main(int argc, char* argv[]) {
    prepare_standard_streams();
    return run_driver(argc, argv);
}
