/*
 * Hands the command line to vantore::run and returns its result.
 */
#include "app/app.h"

int main(int argc, char** argv)
{
    return vantore::run(argc, argv);
}
