/*
 * Stores the instruction type, file name and path exactly as given.
 */
#include "FileInstruction.h"

FileInstruction::FileInstruction(type_e aType, const std::string &aFilename,
                                 const std::string &aPath)
    : type(aType), filename(aFilename), path(aPath)
{
}
