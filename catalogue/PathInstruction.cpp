/*
 * Keeps the file and its path exactly as given.
 */
#include "PathInstruction.h"

PathInstruction::PathInstruction(const std::string &aFile, const std::string &aPath)
    : file(aFile), path(aPath)
{
}
