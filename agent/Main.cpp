/*
 * Starts the agent: decodes the arguments, then runs UserMain.
 */
#include "agent/CorvaneHTML5Agent.h"

int main(int argc, char** argv)
{
    DecodeArgs(argc, argv);
    UserMain(argc, argv);
    return 0;
}
