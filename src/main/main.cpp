#include "main/run.h"
#include "system/system.h"

int main(int argc, char** argv)
{
    const int status = run(argc, argv);
    if (const int signal = sys::interruption(); signal != 0)
        sys::end_by_interruption(signal);
    return status;
}
