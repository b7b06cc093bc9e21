/*
 * Prepares the standard streams before the driver prints, then returns its status.
 */
#include "driver.h"
#include "platform/platform.h"

int main(int argc, char* argv[]) {
    prepare_standard_streams();
    return run_driver(argc, argv);
}
