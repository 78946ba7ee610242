/*
 * Gives the handler's default answers: each callback ignores its arguments, changes nothing and
 * returns false. There is no state and no required order of calls. GetBadFiles does not even clear
 * the vector it is given, so a caller must look at the result before using the contents.
 */
#include "Source/Packages/vardo/IO/internal/VdaErrorHandler.h"

namespace Kestrune::Vardo {

bool VdaErrorHandler::HandleSectorTableError(System_Vardo::IOUnit*, void*, std::uint64_t, std::uint32_t) {
  return false;
}

bool VdaErrorHandler::HandleChecksumTableError(System_Vardo::IOUnit*) { return false; }

bool VdaErrorHandler::ReportBadFile(std::uint32_t) { return false; }

bool VdaErrorHandler::HandleReadError(System_Vardo::IOUnit*, void*, std::uint64_t, std::uint32_t) { return false; }

bool VdaErrorHandler::HandleWriteError(System_Vardo::IOUnit*, const void*, std::uint64_t) { return false; }

bool VdaErrorHandler::HandleMD5BlockError(System_Vardo::IOUnit*, void*, std::uint64_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t, std::uint8_t*) {
  return false;
}

bool VdaErrorHandler::RepairCacheFile(System_Vardo::IOUnit*, void*, std::uint64_t, std::uint32_t) { return false; }

bool VdaErrorHandler::GetBadFiles(std::vector<std::uint32_t>*) { return false; }

}  // namespace Kestrune::Vardo
