#include "CommandArguments.h"
#include "Updater.h"

int main(int argc, char **argv)
{
    return Updater(UpdaterTimings()).run(platform::commandArguments(argc, argv));
}
