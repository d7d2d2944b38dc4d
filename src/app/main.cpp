/*
 * Hands the command line to run_service and returns its exit status.
 */
#include "service.h"

int main(int argc, char** argv)
{
    return run_service(argc, argv);
}
