/*
 * Runs the updater with the default time limits and returns its exit code.
 */
#include "platform/CommandArguments.h"
#include "updater/Updater.h"

int main(int argc, char **argv)
{
    return Updater(UpdaterTimings()).run(platform::commandArguments(argc, argv));
}
