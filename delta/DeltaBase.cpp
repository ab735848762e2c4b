/*
 * Turns the engine's one-byte choices into what the checksum and zlib code take, words result
 * codes for people, and keeps workers from running unprepared. The mapping functions and
 * ErrorMessage hold no state and answer unknown values as well as known ones. CheckPrepared works
 * on the flag that a worker's Prepare leaves behind and records a refusal through SetResult, where
 * LastResult and LastErrMsg find it.
 */
#include "delta/DeltaBase.h"

#include <zlib.h>

#include "delta/DSCRC.h"
#include "delta/DSMD4.h"
#include "delta/DSMD5.h"

namespace twp {

ICheckSum128Ptr CalculatorFor(TBDHashing method) {
  switch (method) {
    case EBD_MD5: return MD5Calc();
    case EBD_MD4: return MD4Calc();
    // EBD_CRC128 has no case of its own and shares this branch with values outside the
    // enumeration, so a method added to the enumeration without a case here would silently compute
    // CRC-128.
    default: return CRC128Calc();
  }
}

int ZLibLevel(TCompLevel level) {
  switch (level) {
    case ECL_None: return Z_NO_COMPRESSION;
    case ECL_Fastest: return Z_BEST_SPEED;
    case ECL_Max: return Z_BEST_COMPRESSION;
    // ECL_Default lands here together with unknown values, so a level cast from a stray number
    // such as 7 still becomes one that zlib accepts.
    default: return Z_DEFAULT_COMPRESSION;
  }
}

std::string TDeltaBase::ErrorMessage(int error) {
  switch (error) {
    case EBD_Aborted: return "User aborted";
    case EBD_OpenSourceFailed: return "The original file could not be opened";
    case EBD_OpenHashFailed: return "The hash file could not be opened";
    case EBD_CreateHashFile: return "The hash file could not be created";
    case EBD_WritingToHashFile: return "There was an error writing to the hash file";
    case EBD_OpenNewFailed: return "The modified file could not be opened";
    case EBD_OpenNewLocked: return "The modified file is locked";
    case EBD_CreateDiffFile: return "The patch file could not be created";
    case EBD_WritingToDiffFile: return "There was an error writing to the patch file";
    case EBD_OpenDiffFile: return "The patch file could not be opened";
    case EBD_CreateNewFailed: return "The new file could not be created";
    case EBD_CreateNewLocked: return "The new file is locked";
    case EBD_WritingToNewFile: return "There was an error writing to the new file";
    case EBD_CreateDiffStream: return "There was an error creating the patch file";
    case EBD_DiffTooBig: return "The patch file is too big";
    case EBD_NotValidPatchFile: return "The patch file is corrupted or not a patch file";
    case EBD_OldPatchFile:
      return "The patch file was created by an older version and cannot be used with this version of the "
             "program";
    case EBD_SourceMayHaveChanged:
      return "The source file may have been changed since the patch file was created, or the patch file is "
             "corrupted.";
    case EBD_NotValidHashFile: return "The hash file is corrupted or not a hash file";
    case EBD_CreateHashStreamFailed: return "The hash stream could not be created";
    case EBD_OutOfMemory: return "Out of memory";
    case EBD_ReadHashFailed: return "There was an error reading from the hash file";
    case EBD_CreateOriginalStreamFailed: return "There was an error creating the original file stream";
    case EBD_IncompatibleCompression:
      return "The hash or patch file was created using an incompatible compression method and so cannot be "
             "used with this version of the program";
    case EBD_UnknownError: return "An unknown error occurred";
    default: return "";
  }
}

// Tests prepare_ok_, not prepared_, because prepared_ is also true after a Prepare that failed. A
// refusal overwrites the stored result, so the cause of a failed Prepare has to be read before the
// next working call.
bool TDeltaBase::CheckPrepared() {
  if (prepare_ok_) return true;
  SetResult(EBD_UnknownError, "Prepare was not called");
  return false;
}

}  // namespace twp
