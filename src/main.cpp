#include "server.h"

int main()
{
    return run_service();
}
