// The registry-script text grammar ("Windows Registry Editor Version 5.00"):
// formatting of value lines and scanning of a script into key and value entries.
//
// Both the registry store (its files are scripts in UTF-8) and the registry
// class's export and import use it, so the two speak exactly one grammar:
//   [ROOT\path\of\key]
//   "name"="text"          backslash and double quote escaped by a backslash
//   @=...                  the default value
//   "name"=dword:0000001a
//   "name"=hex:01,02,...   REG_BINARY; hex(b): REG_QWORD; hex(N): type N (decimal)
// Binary lines wrap before 77 characters with a final "\" and continue on a
// line that starts with two spaces. Values read from hexadecimal keep exactly
// the bytes written, for every type.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/WinTypes.h"

namespace twp::platform::win::regscript {

inline constexpr std::string_view kVersionLine = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kVersion4Line = "REGEDIT4";

// Escapes backslash and double quote with a backslash.
std::string Escape(std::string_view text);

// The line or lines of one value. `name` empty is the default value ("@=").
// With `exact`, a form that could not give back the same type and bytes on
// import (a REG_SZ that is not one clean NUL-terminated text without line
// breaks, a REG_DWORD that is not 4 bytes) is written as hex(N): instead; without
// it, REG_SZ is written as its text up to the first NUL and REG_DWORD as its
// first four bytes, as the export file format has it.
std::vector<std::string> FormatValue(std::string_view name, DWORD type, const std::vector<std::uint8_t>& data,
                                     bool exact);

// UTF-16LE bytes of a text with its terminating NUL (how REG_SZ is stored).
std::vector<std::uint8_t> TextToRegSz(std::string_view utf8);

// The text of REG_SZ-like bytes: UTF-16LE code units up to the first NUL
// (an odd last byte is ignored).
std::string RegSzToText(const std::vector<std::uint8_t>& data);

struct ScriptValue {
  std::string name;  // empty: the default value
  DWORD type = 0;
  std::vector<std::uint8_t> data;
};

struct ScriptEntry {
  enum Kind { kKey, kValue, kBad };
  Kind kind = kBad;
  int line = 0;           // 1-based number of the entry's first line
  std::string root_name;  // kKey: the text before the first backslash
  std::string path;       // kKey: the rest (may be empty)
  ScriptValue value;      // kValue
};

// Splits decoded text into lines at CR LF, LF or CR.
std::vector<std::string> SplitLines(std::string_view text);

// Trims characters up to and including the space at both ends.
std::string_view Trim(std::string_view s);

// Scans the lines of a script: leading empty and ";" lines are skipped, the first
// line left must be the version line (either form, any case) or the answer is
// False and nothing is reported. Then every key line, value line and bad line is
// handed to `sink` in order; comment and empty lines are skipped; lines ending
// with "\" are joined with the next; a string value without its closing quote
// continues on the next lines (joined by CR LF).
bool ScanScript(const std::vector<std::string>& lines, const std::function<void(const ScriptEntry&)>& sink);

}  // namespace twp::platform::win::regscript
