/*
 * Hands control to run_service, whose result becomes the exit status.
 */
#include "service.h"

int main()
{
    return run_service();
}
